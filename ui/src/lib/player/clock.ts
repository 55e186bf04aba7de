// Clock texts of the player and the mix-point lists.

/** Whole seconds rounded down, minutes unpadded, seconds two digits: 75.9 -> "1:15". */
export function formatMinSec(secs: number): string {
  const s = Number.isFinite(secs) && secs > 0 ? Math.floor(secs) : 0;
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}
