// The small helpers around a conversation: the status bar, the empty page with its starting prompts,
// the follow-up suggestions and the end-of-turn signals.
export { StatusBar, PROBE_OK_INTERVAL_MS, PROBE_FAIL_INTERVAL_MS } from './StatusBar';
export { EmptyPage, type EmptyPageProps } from './EmptyPage';
export { FollowUpBar, type FollowUpBarProps } from './FollowUpBar';
export { FOLLOW_UPS, SUGGESTION_COUNT, followUps } from './followUps';
export { SUGGESTION_START, SUGGESTION_END, cleanTip, splitSuggestions, type SplitText } from './suggestions';
export { STARTERS, DEFAULT_TITLE, DEFAULT_LINE, greeting, type Greeting, type Starter } from './greetings';
export { DONE_TEXT, NEEDS_YOU_TEXT, chooseVoice, playDone, playNeedsYou, stopSignals } from './signals';
