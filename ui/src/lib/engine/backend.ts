// Backend commands and shell plugins, through the desktop program's bridge. Rejections carry the
// backend's plain error text.
import { bridge, type BridgeEvent } from './bridge';

const NO_BRIDGE = 'desktop bridge unavailable';

/** Invokes a backend command; rejects with the backend's text (or NO_BRIDGE outside the program). */
export function invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  const b = bridge();
  if (!b) return Promise.reject(NO_BRIDGE);
  return b.invoke<T>(cmd, args ?? {});
}

/** Invokes a shell plugin's command ("plugin:<plugin>|<command>"). */
export function invokePlugin<T = unknown>(plugin: string, command: string, args?: Record<string, unknown>): Promise<T> {
  return invoke<T>(`plugin:${plugin}|${command}`, args);
}

/** Subscribes to a shell event; resolves once the subscription stands, with its remover. */
export async function listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<() => void> {
  const b = bridge();
  if (!b) return () => {};
  return b.listen<T>(event, (e: BridgeEvent<T>) => handler(e.payload));
}

/** The running program's version from the shell, or "" when it cannot be read. */
export async function appVersion(): Promise<string> {
  try {
    const v = await invokePlugin<unknown>('app', 'version');
    return typeof v === 'string' ? v : '';
  } catch {
    return '';
  }
}

/** Opens a URL in the user's default browser. */
export function openUrl(url: string): Promise<void> {
  return invokePlugin<void>('opener', 'open_url', { url });
}

/** Shows a file in its folder. */
export function revealItemInDir(path: string): Promise<void> {
  return invokePlugin<void>('opener', 'reveal_item_in_dir', { path });
}
