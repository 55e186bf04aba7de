// The desktop program's bridge as the player binding uses it.
export interface Backend {
  invoke(cmd: string, args?: unknown): Promise<unknown>;
  listen(event: string, handler: (e: { event?: string; payload: unknown }) => void): Promise<() => void>;
  Channel: new (onmessage: (m: unknown) => void) => unknown;
}

export function backend(): Backend {
  const b = (globalThis as { __CORVANE__?: Backend }).__CORVANE__;
  if (!b) throw new Error('desktop bridge unavailable');
  return b;
}
