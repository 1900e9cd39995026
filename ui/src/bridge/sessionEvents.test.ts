import { describe, expect, it } from 'vitest';
import samples from '../../../tests/protocol/fixtures/session_events.json';
import { SESSION_EVENT_KINDS, isSessionEventKind, sessionEventRaw } from './sessionEvents';

// The same file the back end's test builds from its event structs.
interface Sample {
  kind: string;
  sub: string;
  raw: unknown;
}
const fixture = samples as Sample[];

describe('session event shapes', () => {
  it('know exactly the kinds of the shared samples', () => {
    expect([...new Set(fixture.map((s) => s.kind))].sort()).toEqual([...SESSION_EVENT_KINDS].sort());
  });

  it.each(fixture.map((s, i) => [i, s.kind, s] as const))('sample %i (%s) has the shape of its kind', (_i, kind, s) => {
    expect(isSessionEventKind(kind)).toBe(true);
    if (!isSessionEventKind(kind)) return;
    expect(sessionEventRaw(s, kind)).toEqual(s.raw);
  });

  it('refuse a record that strays from its shape', () => {
    const notice = fixture.find((s) => s.kind === 'notice')!;
    const raw = notice.raw as Record<string, unknown>;
    expect(sessionEventRaw({ ...notice, raw: { ...raw, extra: 1 } }, 'notice')).toBeNull();
    expect(sessionEventRaw({ ...notice, raw: { ...raw, text: 5 } }, 'notice')).toBeNull();
    expect(sessionEventRaw({ ...notice, raw: {} }, 'notice')).toBeNull();
    expect(sessionEventRaw({ ...notice, sub: 'user' }, 'notice')).toBeNull();
    expect(sessionEventRaw(notice, 'prompt')).toBeNull();
    expect(isSessionEventKind('session-event')).toBe(false);
  });
});
