import type { Chain } from './chainTypes';

/**
 * The chain that the master request and the snippet preview send: a copy of `proposed`
 * with the chosen target and the ceiling that target calls for (-1 dBTP at or below
 * -13 LUFS, else -0.5). A ceiling edited in the editor never reaches these requests.
 */
export function chainForMaster(proposed: Chain, targetLufs: number): Chain {
  return { ...proposed, target_lufs: targetLufs, ceiling: targetLufs <= -13 ? -1 : -0.5 };
}
