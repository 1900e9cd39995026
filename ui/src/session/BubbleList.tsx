// The settled bubbles of a pane, windowed: only those in and near the visible part of the body are
// in the page, so a long conversation costs a streamed piece no more than a short one. Memoised: a
// streamed piece, the clock or the live buffers never draw the list again.
import { useVirtualizer } from '@tanstack/react-virtual';
import { memo, useLayoutEffect, useRef, type RefObject } from 'react';
import { Bubble, type ReportState } from './Bubble';
import type { ChatMessage } from './types';

const ESTIMATED_HEIGHT = 120;
const OVERSCAN = 12;

interface BubbleListProps {
  messages: readonly ChatMessage[];
  scroller: RefObject<HTMLDivElement | null>;
  copiedId: number | null;
  report: ReportState;
  onCopy: (m: ChatMessage) => void;
  onContinue: (id: number) => void;
  onReport: (id: number) => void;
  onPreview: (path: string) => void;
  // Called when the list's height changed, so the pane can keep the end in view.
  onResize: () => void;
}

export const BubbleList = memo(function BubbleList(props: BubbleListProps) {
  const { messages, scroller, copiedId, report } = props;
  const list = useRef<HTMLDivElement>(null);
  const virtualizer = useVirtualizer({
    count: messages.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => ESTIMATED_HEIGHT,
    getItemKey: (i) => messages[i].id,
    overscan: OVERSCAN,
    scrollMargin: list.current?.offsetTop ?? 0,
  });
  const total = virtualizer.getTotalSize();
  const onResize = props.onResize;
  useLayoutEffect(() => {
    onResize();
  }, [total, onResize]);

  const margin = virtualizer.options.scrollMargin;
  return (
    <div ref={list} style={{ position: 'relative', height: total }}>
      {virtualizer.getVirtualItems().map((item) => {
        const m = messages[item.index];
        return (
          <div
            key={item.key}
            data-index={item.index}
            ref={virtualizer.measureElement}
            style={{ position: 'absolute', top: 0, left: 0, width: '100%', transform: `translateY(${item.start - margin}px)` }}
          >
            <Bubble
              msg={m}
              copied={copiedId === m.id}
              report={m.role === 'notice' && m.text.startsWith('本轮出错') ? report : undefined}
              onCopy={props.onCopy}
              onContinue={props.onContinue}
              onReport={props.onReport}
              onPreview={props.onPreview}
            />
          </div>
        );
      })}
    </div>
  );
});
