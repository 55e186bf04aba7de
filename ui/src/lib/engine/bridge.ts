// The desktop program's bridge, as the shell injects it into the page (window.__CORVANE__).

/** An event as the shell delivers it to a listener. */
export interface BridgeEvent<T = unknown> {
  event: string;
  payload: T;
}

/** A one-way message stream from the backend; passed inside the arguments of an invoke. */
export interface BridgeChannel<T = unknown> {
  id: number;
  onmessage: ((message: T) => void) | null;
  toJSON(): string;
}

export interface BridgeChannelConstructor {
  new <T = unknown>(onmessage?: (message: T) => void): BridgeChannel<T>;
}

/** Facts about the operating system, fixed at start. */
export interface OsValues {
  arch: string;
  exe_extension: string;
  family: string;
  locale: string | null;
  os_type: string;
  platform: string;
  version: string;
}

export interface CorvaneBridge {
  invoke<T = unknown>(cmd: string, args?: unknown): Promise<T>;
  listen<T = unknown>(event: string, handler: (event: BridgeEvent<T>) => void): Promise<() => void>;
  Channel: BridgeChannelConstructor;
  os: OsValues;
}

/** The bridge, or null when the page runs outside the desktop program (a plain browser). */
export function bridge(): CorvaneBridge | null {
  if (typeof window === 'undefined') return null;
  return window.__CORVANE__ ?? null;
}

/** True when the page runs inside the desktop program. */
export function inDesktop(): boolean {
  return bridge() !== null;
}
