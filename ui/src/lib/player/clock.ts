// Clock texts of the player and the mix-point lists.
import { roundHalfUp } from '../chain/textForms';

/** Whole seconds, halves up (the rule of every time text the page shows, so a mix point reads the
 *  same in the review strip and in the result's list), minutes unpadded, seconds two digits:
 *  75.4 -> "1:15", 75.5 -> "1:16"; non-finite or negative input reads "0:00". */
export function formatMinSec(secs: number): string {
  const s = Number.isFinite(secs) && secs > 0 ? roundHalfUp(secs) : 0;
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}
