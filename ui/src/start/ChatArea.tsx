// The main screen's body until the chat root is mounted here: an empty area.
export function ChatArea() {
  return <div className="main-chat-empty" />;
}
