// The page's one way to the back end: commands, events, the session back end switch, and the
// helpers every screen shares. No other page code talks to the transport.
export * from './types';
export { errorText, setTransport, transport, createDesktopTransport, createLoopbackTransport } from './transport';
export type { Transport, Unsubscribe, VelmoHost } from './transport';
export * from './commands';
export * from './session';
export * from './files';
export * from './text';
export * from './theme';
export * from './imageSlots';
export * from './sessionEvents';
