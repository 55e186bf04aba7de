// The shell's file-drop events as "over", "leave" and "drop" (with the dropped native paths).
import { backend } from '../player/backend';

export type DragEvent = { type: 'over' } | { type: 'leave' } | { type: 'drop'; paths: string[] };

/** Subscribes to the three drop events; resolves to one function that ends all three. */
export async function onDragDropEvent(handler: (e: DragEvent) => void): Promise<() => void> {
  const b = backend();
  const paths = (p: unknown) => {
    const list = (p as { paths?: unknown } | null)?.paths;
    return Array.isArray(list) ? list.filter((x): x is string => typeof x === 'string') : [];
  };
  const offs = await Promise.all([
    b.listen('shell://drag-enter', () => handler({ type: 'over' })),
    b.listen('shell://drag-leave', () => handler({ type: 'leave' })),
    b.listen('shell://drag-drop', (e) => handler({ type: 'drop', paths: paths(e.payload) })),
  ]);
  return () => offs.forEach((off) => off());
}
