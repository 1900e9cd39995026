/*
 * How the page reaches the back end: one transport per page, chosen at the first call.
 *
 * Desktop transport — the contract with the window's platform layer
 * -----------------------------------------------------------------
 * The window injects, before any page script runs (a document-start user script, top frame only,
 * app origin only), an object `window.__velmo` with:
 *
 *   invoke(cmd: string, args: unknown): Promise<unknown>
 *       Calls one back-end command of the dispatcher. `args` is the command's argument value
 *       (normally an object; `{}` for commands without arguments). The promise resolves once with
 *       the command's JSON answer (null for commands that answer nothing) or rejects once with the
 *       back end's message as a plain string (Chinese, fit to show). An unknown command rejects with
 *       the dispatcher's "Command NAME not found".
 *
 *   listen(event: string, cb: (payload: unknown) => void): (() => void) | Promise<() => void>
 *       Subscribes to a named event ("session-event", "session-delta", ...). `cb` gets the event's
 *       JSON payload, already parsed. Every subscriber of a name gets every event emitted after it
 *       subscribed, in emission order. The result (or what its promise resolves to) unsubscribes.
 *
 *   Optional desktop facilities (when missing, the page falls back as noted):
 *   appVersion(): Promise<string>             the application's version ("1.52.0");
 *                                              fallback: build_flavor's `version`
 *   setTitle(title: string): Promise<void>    sets the title of the window "main"; fallback: nothing
 *   setTheme(theme: "dark" | "light"): Promise<void>
 *                                              makes the native title bar follow the page's theme;
 *                                              fallback: nothing
 *   updaterCheck({timeoutMs}): Promise<offer | null>
 *                                              asks the updater for a newer release: null, or
 *                                              {version, currentVersion, notes, date, rawJson};
 *                                              fallback: null (no newer release)
 *
 * The page calls nothing else of the desktop. Downloads and installs of updates go only through the
 * command update_download_and_launch.
 *
 * Loopback transport — the browser test host
 * -------------------------------------------
 * Without `window.__velmo` the page talks to the test host that served it:
 *   POST /__ipc  {"cmd": NAME, "args": VALUE}  ->  {"ok": true, "value": V} | {"ok": false, "error": TEXT}
 *   POST /__ipc?cmd=NAME with an application/octet-stream body for a raw-bytes argument
 *   GET  /__events  server-sent events: "event: NAME" / "data: JSON" per event
 *   POST /__updater_check {"timeoutMs": N}  ->  the same record; V is what updaterCheck answers
 * The other window facilities are stand-ins there: the version comes from build_flavor, title and
 * theme do nothing.
 */

export type Unsubscribe = () => void;

export interface Transport {
  readonly kind: 'desktop' | 'loopback' | 'custom';
  invoke(cmd: string, args: unknown): Promise<unknown>;
  listen(event: string, cb: (payload: unknown) => void): Unsubscribe;
  appVersion(): Promise<string>;
  setTitle(title: string): Promise<void>;
  setTheme(theme: 'dark' | 'light'): Promise<void>;
  updaterCheck?(timeoutMs: number): Promise<unknown>;
  // Loopback only: opens the event stream now rather than at the first subscription, and tells
  // whether it is connected (events emitted before that are not delivered).
  openEvents?(): void;
  eventsConnected?(): boolean;
}

export interface VelmoHost {
  invoke(cmd: string, args: unknown): Promise<unknown>;
  listen(event: string, cb: (payload: unknown) => void): Unsubscribe | Promise<Unsubscribe>;
  appVersion?(): Promise<string>;
  setTitle?(title: string): Promise<void>;
  setTheme?(theme: 'dark' | 'light'): Promise<void>;
  updaterCheck?(args: { timeoutMs: number }): Promise<unknown>;
}

declare global {
  interface Window {
    __velmo?: VelmoHost;
  }
}

// A rejection of any shape becomes the text the page shows.
export function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  if (e === undefined || e === null) return String(e);
  try {
    return JSON.stringify(e);
  } catch {
    return String(e);
  }
}

async function versionFromBuildFlavor(invoke: (cmd: string, args: unknown) => Promise<unknown>): Promise<string> {
  const flavor = (await invoke('build_flavor', {})) as { version?: unknown } | null;
  return typeof flavor?.version === 'string' ? flavor.version : '';
}

export function createDesktopTransport(host: VelmoHost): Transport {
  const invoke = async (cmd: string, args: unknown) => {
    try {
      return await host.invoke(cmd, args);
    } catch (e) {
      throw errorText(e);
    }
  };
  return {
    kind: 'desktop',
    invoke,
    listen(event, cb) {
      let done = false;
      let off: Unsubscribe | undefined;
      const r = host.listen(event, (payload) => {
        if (!done) cb(payload);
      });
      if (typeof r === 'function') {
        off = r;
      } else {
        Promise.resolve(r).then(
          (f) => {
            if (done) f();
            else off = f;
          },
          () => {},
        );
      }
      return () => {
        if (done) return;
        done = true;
        off?.();
      };
    },
    async appVersion() {
      if (host.appVersion) return String(await host.appVersion());
      return versionFromBuildFlavor(invoke);
    },
    async setTitle(title) {
      if (host.setTitle) await host.setTitle(title);
    },
    async setTheme(theme) {
      if (host.setTheme) await host.setTheme(theme);
    },
    async updaterCheck(timeoutMs) {
      return host.updaterCheck ? await host.updaterCheck({ timeoutMs }) : null;
    },
  };
}

interface EventSourceLike {
  addEventListener(type: string, listener: (ev: { data: string }) => void): void;
  close(): void;
}

export interface LoopbackOptions {
  base?: string; // '' for the page's own origin
  fetch?: typeof fetch;
  eventSource?: (url: string) => EventSourceLike;
}

export function createLoopbackTransport(opts: LoopbackOptions = {}): Transport {
  const base = opts.base ?? '';
  const doFetch = opts.fetch ?? ((input: RequestInfo | URL, init?: RequestInit) => fetch(input, init));
  const openEvents = opts.eventSource ?? ((url: string) => new EventSource(url) as unknown as EventSourceLike);
  let source: EventSourceLike | undefined;
  let connected = false;
  const subscribers = new Map<string, Set<(payload: unknown) => void>>();
  const open = (): EventSourceLike => {
    if (!source) {
      const s = openEvents(`${base}/__events`);
      s.addEventListener('open', () => {
        connected = true;
      });
      s.addEventListener('error', () => {
        connected = false;
      });
      source = s;
    }
    return source;
  };

  // One POST to the host, answered {ok, value} or {ok: false, error}.
  const call = async (url: string, init: RequestInit): Promise<unknown> => {
    let res: Response;
    try {
      res = await doFetch(url, { method: 'POST', ...init });
    } catch (e) {
      throw errorText(e);
    }
    const text = await res.text();
    if (!res.ok) throw text || `HTTP ${res.status}`;
    let body: { ok?: unknown; value?: unknown; error?: unknown };
    try {
      body = JSON.parse(text);
    } catch {
      throw text;
    }
    if (body.ok === true) return body.value ?? null;
    throw errorText(body.error);
  };
  const json = (value: unknown): RequestInit => ({
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(value),
  });
  const invoke = (cmd: string, args: unknown): Promise<unknown> =>
    args instanceof ArrayBuffer || ArrayBuffer.isView(args)
      ? call(`${base}/__ipc?cmd=${encodeURIComponent(cmd)}`, {
          headers: { 'Content-Type': 'application/octet-stream' },
          body: args as BodyInit,
        })
      : call(`${base}/__ipc`, json({ cmd, args: args === undefined ? {} : args }));

  return {
    kind: 'loopback',
    invoke,
    listen(event, cb) {
      const src = open();
      let set = subscribers.get(event);
      if (!set) {
        const fresh = new Set<(payload: unknown) => void>();
        subscribers.set(event, fresh);
        set = fresh;
        src.addEventListener(event, (ev) => {
          let payload: unknown;
          try {
            payload = JSON.parse(ev.data);
          } catch {
            return;
          }
          for (const f of [...fresh]) f(payload);
        });
      }
      // Each subscription is its own entry, so the same function subscribed twice is called twice.
      const entry = (payload: unknown) => cb(payload);
      set.add(entry);
      const mine = set;
      return () => {
        mine.delete(entry);
      };
    },
    openEvents() {
      open();
    },
    eventsConnected: () => connected,
    appVersion: () => versionFromBuildFlavor(invoke),
    updaterCheck: (timeoutMs) => call(`${base}/__updater_check`, json({ timeoutMs })),
    async setTitle() {},
    async setTheme() {},
  };
}

let current: Transport | undefined;

// The page's transport: the desktop one when the window injected its host object, else loopback.
export function transport(): Transport {
  if (!current) {
    const host = typeof window !== 'undefined' ? window.__velmo : undefined;
    current = host && typeof host.invoke === 'function' ? createDesktopTransport(host) : createLoopbackTransport();
  }
  return current;
}

// Replaces the transport (tests), or with no argument lets the next call choose again.
export function setTransport(t?: Transport): void {
  current = t;
}
