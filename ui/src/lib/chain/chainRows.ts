// Where the chain strip wraps: the arrow after the last pill of a row is hidden, so no row
// ends (or, with the arrow carried over, starts) on a lone "›".

/** One pill-with-arrow's vertical extent, px. */
export interface RowBox {
  top: number;
  bottom: number;
}

/**
 * For each box in strip order, whether it ends a row: it is the last one, or the next box starts
 * below its middle (wrapped onto a new row). Boxes of one row may differ in height.
 */
export function rowEnds(boxes: readonly RowBox[]): boolean[] {
  return boxes.map((b, i) => i === boxes.length - 1 || boxes[i + 1].top >= (b.top + b.bottom) / 2);
}

/**
 * Svelte action for the strip: keeps the class "row-end" on the arrow (".sep") of each child that
 * ends a row, as the strip resizes or its pills change. Touches only that class.
 */
export function markRowEnds(strip: HTMLElement) {
  const update = () => {
    const links = [...strip.children] as HTMLElement[];
    const ends = rowEnds(
      links.map((l) => {
        const r = l.getBoundingClientRect();
        return { top: r.top, bottom: r.bottom };
      }),
    );
    links.forEach((l, i) => l.querySelector('.sep')?.classList.toggle('row-end', ends[i]));
  };
  const resized = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(update);
  resized?.observe(strip);
  const changed = new MutationObserver(update);
  changed.observe(strip, { childList: true, subtree: true, characterData: true });
  update();
  return {
    destroy() {
      resized?.disconnect();
      changed.disconnect();
    },
  };
}
