// The desktop program's bridge for the modules that cannot work without it.
import { bridge, type CorvaneBridge } from '../engine/bridge';

/** The bridge; throws when the page runs outside the desktop program. */
export function backend(): CorvaneBridge {
  const b = bridge();
  if (!b) throw new Error('desktop bridge unavailable');
  return b;
}
