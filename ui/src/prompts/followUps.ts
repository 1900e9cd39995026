// The fixed follow-ups offered after a turn whose answer brought no suggestions of its own.

export const FOLLOW_UPS: readonly string[] = [
  '再检查一遍，看看有没有漏掉或者弄错的地方。',
  '把结果保存成一个 Excel 文件，放在原来的文件夹里。',
  '用大白话说一遍你刚才做了什么，我要能转述给同事听。',
  '换个更简单、更不容易出错的做法再做一次。',
  '把刚才的结果整理成一段可以直接发给同事的文字。',
  '先别动手，把你要做的事一条条列出来给我确认。',
  '把这次的步骤记下来，下次遇到同样的事照着做。',
  '还有哪些类似的活你可以帮我干？举三个例子。',
  '把结果按重要程度排个序，最要紧的放最前面。',
  '如果中间哪一步你没把握，现在就告诉我，别自己猜。',
];

// At most this many suggestions show at a time.
export const SUGGESTION_COUNT = 3;

// Three follow-ups starting at n (the pane passes its bubble count, so the offer moves on as the
// conversation grows), wrapping round the list.
export function followUps(n: number): string[] {
  const len = FOLLOW_UPS.length;
  const start = ((Math.trunc(n) % len) + len) % len;
  const out: string[] = [];
  for (let i = 0; i < SUGGESTION_COUNT; i += 1) out.push(FOLLOW_UPS[(start + i) % len]);
  return out;
}
