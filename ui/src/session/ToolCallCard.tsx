// One tool call: label, what it works on, its state and level, the edit's two sides and its output.
import { memo, useState } from 'react';
import { cardState, editSides, inputJson, outputOf, previewPathOf, STATE_WORDS, toolLabel, toolSummary, type CutSide } from './toolCall';
import type { ToolCallView } from './types';
import { visibleSegments, visibleText } from './visibleText';

// Text with its hidden characters shown as marks and its line breaks kept.
export function VisibleText({ text }: { text: string }) {
  return (
    <>
      {visibleSegments(text).map((s, i) =>
        s.kind === 'text' ? (
          s.text
        ) : s.kind === 'mark' ? (
          <span key={i} className="vis-mark" title={`U+${s.code.toString(16).toUpperCase().padStart(4, '0')}`}>
            {s.mark}
          </span>
        ) : (
          <span key={i}>
            <span className="vis-mark vis-break">↵</span>
            {'\n'}
          </span>
        ),
      )}
    </>
  );
}

function DiffSide({ side, mark, cls }: { side: CutSide; mark: string; cls: string }) {
  return (
    <>
      {side.lines.map((line, i) => (
        <div key={i} className={cls}>
          {mark}
          {line}
        </div>
      ))}
      {side.more > 0 && <div className="tc-diff-more">… 还有 {side.more} 行</div>}
    </>
  );
}

// Indented JSON with the hidden characters of each line shown; its line breaks are the layout's,
// so they carry no mark.
function VisibleJson({ json }: { json: string }) {
  return (
    <>
      {json.split('\n').map((line, i) => (
        <span key={i}>
          {i > 0 && '\n'}
          <VisibleText text={line} />
        </span>
      ))}
    </>
  );
}

export const ToolCallCard = memo(function ToolCallCard({
  tool,
  onPreview,
  wholeInput = false,
}: {
  tool: ToolCallView;
  onPreview?: (path: string) => void;
  // Shows the call's whole input below the head (for a command: the whole command), for a call the
  // user is asked to approve.
  wholeInput?: boolean;
}) {
  const [expanded, setExpanded] = useState(false);
  const state = cardState(tool);
  const word = STATE_WORDS[state];
  const summary = toolSummary(tool.name, tool.input);
  const shown = summary === '' ? '（无参数）' : summary;
  // A command is shown whole: every line, wrapped, nothing hidden.
  const command = tool.name === 'bash' && summary !== '' ? summary : null;
  const input = wholeInput && command === null ? inputJson(tool.input) : null;
  const path = previewPathOf(tool);
  const sides = editSides(tool);
  const output = outputOf(tool);
  return (
    <div className="tc" data-state={state}>
      <div className="tc-head">
        <span className="tc-dot" />
        <span className="tc-label">{toolLabel(tool.name)}</span>
        {tool.level && (
          <span className={`tc-level lv-${tool.level.toLowerCase()}`} title={`权限档位 ${tool.level} · ${tool.levelLabel ?? ''}`}>
            {tool.levelLabel || tool.level}
          </span>
        )}
        {command !== null || input !== null ? (
          <span className="tc-sum" />
        ) : path !== '' && onPreview ? (
          <button type="button" className="tc-sum tc-sum-open" title={`${visibleText(summary)}\n\n点一下看这个文件`} onClick={() => onPreview(path)}>
            <span className="tc-sum-text">
              <VisibleText text={shown} />
            </span>
            <span className="tc-look">看</span>
          </button>
        ) : (
          <span className="tc-sum" title={visibleText(summary)}>
            <VisibleText text={shown} />
          </span>
        )}
        <span className={word.cls}>{word.word}</span>
      </div>
      {command !== null && (
        <pre className="tc-cmd">
          <VisibleText text={command} />
        </pre>
      )}
      {input !== null && (
        <pre className="tc-cmd tc-input">
          <VisibleJson json={input} />
        </pre>
      )}
      {sides && (
        <div className="tc-diff">
          {sides.old && <DiffSide side={sides.old} mark="- " cls="tc-diff-old" />}
          {sides.new && <DiffSide side={sides.new} mark="+ " cls="tc-diff-new" />}
        </div>
      )}
      {output &&
        (!output.long ? (
          <pre className="tc-out">{output.text}</pre>
        ) : expanded ? (
          <>
            <pre className="tc-out">{output.text}</pre>
            <button type="button" className="tc-more" onClick={() => setExpanded(false)}>
              收起
            </button>
          </>
        ) : (
          <button type="button" className="tc-more" onClick={() => setExpanded(true)}>
            展开输出（{output.lines} 行）
          </button>
        ))}
    </div>
  );
});
