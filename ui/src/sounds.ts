// The two signal sounds (a finished turn; a call for the user's attention).
import doneTip from './assets/done-tip.wav';
import needsYou from './assets/needs-you.wav';

export const SOUNDS = { doneTip, needsYou } as const;
