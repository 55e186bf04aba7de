// Places a popover above its anchor, aligned with the anchor's start edge, 10 px away;
// flipped when there is no room, kept 16 px inside the window, with an arrow pointing at
// the anchor. The position follows the anchor on scroll, resize and size changes until
// the returned function is called.
import { arrow, autoUpdate, computePosition, flip, offset, shift } from '@floating-ui/dom';

export function placePopover(anchor: HTMLElement, popover: HTMLElement, arrowEl: HTMLElement | null): () => void {
  const update = async () => {
    const middleware = [offset(10), flip(), shift({ padding: 16 })];
    if (arrowEl) middleware.push(arrow({ element: arrowEl }));
    const { x, y, placement, middlewareData } = await computePosition(anchor, popover, {
      placement: 'top-start',
      strategy: 'fixed',
      middleware,
    });
    Object.assign(popover.style, { left: `${x}px`, top: `${y}px` });
    if (arrowEl) {
      const side = placement.split('-')[0];
      const facing = side === 'top' ? 'bottom' : side === 'bottom' ? 'top' : side === 'left' ? 'right' : 'left';
      const a = middlewareData.arrow;
      Object.assign(arrowEl.style, {
        left: a?.x !== undefined ? `${a.x}px` : '',
        top: a?.y !== undefined ? `${a.y}px` : '',
        right: '',
        bottom: '',
        [facing]: '-5px',
      });
    }
  };
  return autoUpdate(anchor, popover, () => void update());
}

/**
 * Closes on a mouse press outside both the popover and its anchor, and on Escape.
 * Returns the function that removes the listeners.
 */
export function listenForClose(anchor: HTMLElement | null, popover: HTMLElement, onClose: () => void): () => void {
  const onDown = (e: MouseEvent) => {
    const target = e.target as Node | null;
    if (target && (popover.contains(target) || anchor?.contains(target))) return;
    onClose();
  };
  const onKey = (e: KeyboardEvent) => {
    if (e.key === 'Escape') onClose();
  };
  // Escape is caught on the way down, so it closes even from the switch, whose key presses
  // stop there.
  document.addEventListener('mousedown', onDown);
  document.addEventListener('keydown', onKey, true);
  return () => {
    document.removeEventListener('mousedown', onDown);
    document.removeEventListener('keydown', onKey, true);
  };
}
