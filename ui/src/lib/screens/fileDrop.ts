// Follows the window's file drops while a screen is shown: hovering on/off, and the first
// accepted audio path of a drop.
import { onDragDropEvent } from '../repair/dragDrop';
import { firstAcceptedPath } from './dashboard';

/** Subscribes; returns the function that ends the subscription (safe before it stands). */
export function followFileDrops(onHover: (on: boolean) => void, onPath: (path: string) => void): () => void {
  let off: (() => void) | null = null;
  let gone = false;
  onDragDropEvent((e) => {
    if (e.type === 'over') onHover(true);
    else if (e.type === 'leave') onHover(false);
    else {
      onHover(false);
      const path = firstAcceptedPath(e.paths);
      if (path !== null) onPath(path);
    }
  })
    .then((u) => (gone ? u() : (off = u)))
    .catch(() => {});
  return () => {
    gone = true;
    off?.();
  };
}
