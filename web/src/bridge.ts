// The page's only way to the core: commands by name through the shell's bridge object.
//
// The shell defines `window.__MERIDALE__` before any page script runs. invoke() answers the
// command's JSON value or rejects with the command's error text; outside the shell the object
// is missing and a call fails like a rejected invocation, with the web view's own error text.

export type Args = Record<string, unknown>;

interface ShellBridge {
  invoke(cmd: string, args: Args): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): () => void;
  // The service's web site, handed over with the bridge (read through site.ts).
  site?: { origin?: unknown; name?: unknown };
}

declare global {
  interface Window {
    __MERIDALE__?: ShellBridge | null;
  }
}

// True when the page is hosted by the shell (false in a plain browser).
export function insideShell(): boolean {
  return typeof window.__MERIDALE__ === "object" && window.__MERIDALE__ !== null;
}

export function invoke(cmd: string, args: Args = {}): Promise<unknown> {
  // Inside then(), so that a missing bridge rejects instead of throwing at the caller.
  return Promise.resolve().then(() => (window.__MERIDALE__ as ShellBridge).invoke(cmd, args));
}

export function listen(event: string, handler: (payload: unknown) => void): void {
  (window.__MERIDALE__ as ShellBridge).listen(event, handler);
}
