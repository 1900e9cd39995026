// What the empty page of a session pane says: a greeting by the days since the application was last
// opened, and the starting prompts that fill the input box.
import type { SlotKey } from '../bridge';

export interface Starter {
  label: string;
  text: string;
}

export const STARTERS: readonly Starter[] = [
  { label: '整理表格', text: '帮我看看桌面上的 Excel 表格，把重复的行删掉，再告诉我删了几行。' },
  { label: '改文档', text: '把这个 Word 文档里的错别字和不通顺的句子改一遍，改完告诉我改了哪些地方。' },
  { label: '整理照片', text: '把图片文件夹里的照片按拍摄月份分到不同文件夹里，文件夹用「2026-11」这种名字。' },
  { label: '批量改名', text: '把这个文件夹里的文件按「日期_原文件名」的格式批量改名，改之前先列个清单给我看。' },
  { label: '找文件', text: '帮我找一下最近三个月下载过的 PDF，列一张清单，写清文件名和存放位置。' },
  { label: '做成汇总', text: '把这几份材料里的关键信息整理成一张表格，一行一件事，最后加一段总结。' },
];

export const DEFAULT_TITLE = '今天想让我帮你干点什么？';
export const DEFAULT_LINE = '不会说也没关系，点下面任意一条，它就填进输入框，你可以改完再发。';

export interface Greeting {
  slot: SlotKey;
  title: string;
  line: string;
  // Strength of the greyscale filter on the picture; 0 for none.
  grey: number;
}

export function greeting(daysAway: number): Greeting {
  const d = Number.isFinite(daysAway) ? Math.trunc(daysAway) : 0;
  if (d >= 30)
    return { slot: 'mood_away', title: '你还记得我家在哪吗', line: `${d} 天没回来了。位置一直留着，灰我都擦过好几遍了。`, grey: 0.65 };
  if (d >= 7) return { slot: 'mood_away', title: '位置我一直留着', line: `${d} 天了。你不来，我就守着这个空窗口。`, grey: 0.35 };
  if (d >= 3) return { slot: 'mood_away', title: '猫粮都凉了', line: `${d} 天没见，我还以为你换软件了。`, grey: 0 };
  if (d >= 1) return { slot: 'mood_sleep', title: '我数着日子呢', line: `${d} 天没来了，我一直趴在这儿等。`, grey: 0 };
  return { slot: 'empty_cat', title: DEFAULT_TITLE, line: DEFAULT_LINE, grey: 0 };
}
