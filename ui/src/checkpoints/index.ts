export { CheckpointPanel, type CheckpointPanelProps } from './CheckpointPanel';
export { DiffView } from './DiffView';
export { clockTime, fileStateLabel, undoQuestionTail } from './steps';
