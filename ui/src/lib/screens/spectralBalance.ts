// The five-band spectral balance chart: bands, scale and the geometry of each bar.

export interface Band {
  key: string;
  label: string;
  range: string;
  /** Stylesheet colour variable. */
  colour: string;
}

export const spectralBands: readonly Band[] = [
  { key: 'sub', label: 'Sub', range: '20–60 Hz', colour: '--sub' },
  { key: 'bass', label: 'Bass', range: '60–200 Hz', colour: '--bass' },
  { key: 'mid', label: 'Mid', range: '200 Hz–2 kHz', colour: '--mid' },
  { key: 'hi_mid', label: 'Hi-Mid', range: '2–6 kHz', colour: '--himid' },
  { key: 'high', label: 'High', range: '6–20 kHz', colour: '--high' },
];

/** dB beyond which a band is called out (strict). */
export const FLAG_DB = 3;
export const SCALE_TOP_DB = 12;
export const SCALE_BOTTOM_DB = -18;
const SPAN_DB = SCALE_TOP_DB - SCALE_BOTTOM_DB;

/** Signed one-decimal text with "+" when positive: "+4.2", "-0.7", "0.0". */
export function signedOneDecimal(v: number): string {
  const t = v.toFixed(1);
  const isZero = Number(t) === 0;
  return isZero ? '0.0' : v > 0 ? `+${t}` : t;
}

export interface BarGeometry {
  value: number;
  flagged: boolean;
  /** Fraction of the track's height. */
  height: number;
  /** Stands on the zero line (true) or hangs from it. */
  up: boolean;
  tooltip: string;
}

/** The bar of one band; an absent value counts as 0. */
export function barFor(band: Band, balanceDb: unknown): BarGeometry {
  const raw = balanceDb && typeof balanceDb === 'object' ? (balanceDb as Record<string, unknown>)[band.key] : undefined;
  const value = typeof raw === 'number' && Number.isFinite(raw) ? raw : 0;
  const c = Math.min(SCALE_TOP_DB, Math.max(SCALE_BOTTOM_DB, value));
  return {
    value,
    flagged: Math.abs(value) > FLAG_DB,
    height: Math.abs(c) / SPAN_DB,
    up: c >= 0,
    tooltip: `${band.label} ${band.range} · ${signedOneDecimal(value)} dB`,
  };
}
