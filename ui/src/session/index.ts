// The session pane module: the pane component, its model and the text rules that go with it.
export { SessionPane } from './SessionPane';
export type {
  ChatMessage,
  PaneState,
  RawRecord,
  Role,
  SessionPaneProps,
  SessionView,
  TaskState,
  ToolCallView,
  TurnStats,
} from './types';
