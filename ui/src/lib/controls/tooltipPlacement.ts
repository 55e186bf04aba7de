// Where a tooltip goes, in window coordinates: centred on its target horizontally and kept 8 px
// inside the window; 6 px below (or above) the target, flipping side when it would come closer
// than 8 px to the window's edge.

export type TooltipSide = 'below' | 'above';

export interface Rect {
  left: number;
  top: number;
  width: number;
  height: number;
}

const GAP = 6;
const MARGIN = 8;

/** Top-left corner of a tooltip of size `tip` for a target `target` in a window of the given size. */
export function placeTooltip(
  target: Rect,
  tip: { width: number; height: number },
  window: { width: number; height: number },
  placement: TooltipSide,
): { left: number; top: number; side: TooltipSide } {
  let left = target.left + target.width / 2 - tip.width / 2;
  left = Math.min(Math.max(left, MARGIN), window.width - tip.width - MARGIN);
  const below = target.top + target.height + GAP;
  const above = target.top - GAP - tip.height;
  let side = placement;
  if (side === 'below' && below + tip.height > window.height - MARGIN) side = 'above';
  else if (side === 'above' && above < MARGIN) side = 'below';
  return { left, top: side === 'below' ? below : above, side };
}
