export { CheckpointPanel, type CheckpointPanelProps } from './CheckpointPanel';
export { DiffView } from './DiffView';
export { clockTime, fileStateLabel, undoCount } from './steps';
