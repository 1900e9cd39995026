// One conversation inside the chat area.
import type { SessionPaneProps } from './types';

export function SessionPane(props: SessionPaneProps) {
  return (
    <div className="chat-wrap" data-skey={props.skey} style={props.hidden ? { display: 'none' } : undefined}>
      <div className="chat-body" />
    </div>
  );
}
