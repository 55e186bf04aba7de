// The shell's file-drop events as "over", "leave" and "drop" (with the dropped native paths).
import { listen } from '../engine/backend';

export type DragEvent = { type: 'over' } | { type: 'leave' } | { type: 'drop'; paths: string[] };

/** Subscribes to the three drop events; resolves to one function that ends all three. */
export async function onDragDropEvent(handler: (e: DragEvent) => void): Promise<() => void> {
  const paths = (p: unknown) => {
    const list = (p as { paths?: unknown } | null)?.paths;
    return Array.isArray(list) ? list.filter((x): x is string => typeof x === 'string') : [];
  };
  const offs = await Promise.all([
    listen('shell://drag-enter', () => handler({ type: 'over' })),
    listen('shell://drag-leave', () => handler({ type: 'leave' })),
    listen('shell://drag-drop', (payload) => handler({ type: 'drop', paths: paths(payload) })),
  ]);
  return () => offs.forEach((off) => off());
}
