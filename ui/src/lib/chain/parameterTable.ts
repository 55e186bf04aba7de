// What each editable chain step offers in its popover: where the value lives in the
// chain, the slider's range, the safe band and the warnings outside it.
import { type Chain, numberAt, objectAt } from './chainTypes';

export type Zone = 'safe' | 'caution' | 'danger';

export interface ParameterSpec {
  key: string;
  title: string;
  unit: string;
  hasSlider: boolean;
  min: number;
  max: number;
  step: number;
  safeLow: number;
  safeHigh: number;
  cautionMsg: string;
  dangerMsg: string;
  cautionMsgLow?: string;
  dangerMsgLow?: string;
  /** The value the slider shows, read from the current chain. */
  read: (chain: Chain) => number;
  /** A copy of the chain with the value stored. */
  write: (chain: Chain, value: number) => Chain;
  readType?: (chain: Chain) => string;
  writeType?: (chain: Chain, type: string) => Chain;
}

export interface SaturationType {
  id: string;
  label: string;
}

export const SATURATION_TYPES: readonly SaturationType[] = [
  { id: 'tape', label: 'Tape - smooth, even harmonics' },
  { id: 'console', label: 'Console - transformer push, bass-weighted' },
  { id: 'tube', label: 'Tube - soft, warm mids' },
  { id: 'transistor', label: 'Transistor - tighter edge' },
  { id: 'clean', label: 'Clean - transparent, minimal color' },
];

/** `obj[key]` when present and not null, else the fallback ("its freq or 80"). */
function orDefault(obj: Record<string, unknown> | undefined, key: string, fallback: unknown): unknown {
  const v = obj?.[key];
  return v === undefined || v === null ? fallback : v;
}

function gainRow(
  key: string,
  title: string,
  chainKey: string,
  range: [number, number],
  safe: [number, number],
  readDefault: number,
  keep: Array<[string, number]>,
  msgs: [string, string, string?, string?],
): ParameterSpec {
  return {
    key,
    title,
    unit: 'dB',
    hasSlider: true,
    min: range[0],
    max: range[1],
    step: 0.1,
    safeLow: safe[0],
    safeHigh: safe[1],
    cautionMsg: msgs[0],
    dangerMsg: msgs[1],
    cautionMsgLow: msgs[2],
    dangerMsgLow: msgs[3],
    read: (chain) => numberAt(objectAt(chain, chainKey), 'gain_db') ?? readDefault,
    write: (chain, value) => {
      const current = objectAt(chain, chainKey);
      const next: Record<string, unknown> = {};
      for (const [k, fallback] of keep) next[k] = orDefault(current, k, fallback);
      next.gain_db = value;
      return { ...chain, [chainKey]: next };
    },
  };
}

function switchRow(key: string, title: string): ParameterSpec {
  return {
    key,
    title,
    unit: '',
    hasSlider: false,
    min: 0,
    max: 1,
    step: 1,
    safeLow: 0,
    safeHigh: 1,
    cautionMsg: '',
    dangerMsg: '',
    read: () => 0,
    write: (chain) => ({ ...chain }),
  };
}

const ROWS: ParameterSpec[] = [
  {
    key: 'hp',
    title: 'High-Pass',
    unit: 'Hz',
    hasSlider: true,
    min: 10,
    max: 120,
    step: 1,
    safeLow: 20,
    safeHigh: 60,
    cautionMsg: 'Above 60 Hz the high-pass starts eating into kick fundamentals.',
    dangerMsg: 'High-pass is into the kick body. Track will sound thin or hollow.',
    read: (chain) => numberAt(chain, 'highpass_freq') ?? 30,
    write: (chain, value) => ({ ...chain, highpass_freq: Math.round(value) }),
  },
  gainRow(
    'sub',
    'Sub Shelf',
    'sub_shelf',
    [-3, 6],
    [0, 2],
    0,
    [['freq', 80]],
    [
      'Above +2 dB the low shelf can muddy the kick.',
      'Bass is dominating. Mix will sound boomy or undefined.',
      'Cutting the sub may thin out the low end and reduce club weight.',
      'Sub is gone - track lacks bottom for club playback.',
    ],
  ),
  gainRow(
    'mid-body',
    'Mid Body',
    'mid_body_bell',
    [-6, 8],
    [-2, 3],
    0,
    [
      ['freq', 250],
      ['q', 0.7],
    ],
    [
      'Above +3 dB the 200-400 Hz band starts to mask the kick.',
      'Mid-band push is dominating. Mix will sound boxy or honky.',
      'Cutting the lower mids may make the track sound thin or hollow.',
      'Body is gone - the mix sounds scooped and lifeless.',
    ],
  ),
  gainRow(
    'high-shelf',
    'Air Shelf',
    'high_shelf',
    [-3, 6],
    [0, 3],
    0,
    [['freq', 10000]],
    [
      'Above +3 dB, high-shelf boost can become harsh or sibilant.',
      'Top end is fatiguing - reduce or switch to the air bell.',
      'Cutting the high shelf may make the track sound dull or closed.',
      'Severely darkened top end - the track sounds muffled.',
    ],
  ),
  gainRow(
    'presence',
    'Presence',
    'presence_bell',
    [-3, 6],
    [0, 2.5],
    0,
    [
      ['freq', 3500],
      ['q', 1],
    ],
    [
      'Above +2.5 dB the 3-5 kHz range starts to nasal-out the mids.',
      'Presence band is forward and fatiguing. Pull back.',
      'Cutting presence may push vocals and lead sounds backward.',
      'Mix sounds recessed - lead elements lack definition.',
    ],
  ),
  gainRow(
    'hat-shelf-cut',
    'Hat Trim',
    'hat_shelf_cut',
    [-6, 0],
    [-3, -0.5],
    -1,
    [['freq', 8000]],
    ['Below -3 dB the top end starts to lose air and shimmer.', 'Cymbals and hats are dull - reduce the cut.'],
  ),
  {
    key: 'sat',
    title: 'Saturation',
    unit: '%',
    hasSlider: true,
    min: 0,
    max: 40,
    step: 1,
    safeLow: 0,
    safeHigh: 20,
    cautionMsg: 'Above ~20%, even harmonics start to dominate. May sound grainy.',
    dangerMsg: 'Saturation is well into harsh-distortion territory.',
    read: (chain) => Math.round((numberAt(chain, 'saturation_drive') ?? 0) * 100),
    write: (chain, value) => ({ ...chain, saturation_drive: value / 100 }),
    readType: (chain) => {
      const t = chain.saturation_type;
      return typeof t === 'string' ? t : 'tape';
    },
    writeType: (chain, type) => ({ ...chain, saturation_type: type }),
  },
  {
    key: 'density',
    title: 'Density Push',
    unit: '%',
    hasSlider: true,
    min: 0,
    max: 100,
    step: 1,
    safeLow: 10,
    safeHigh: 60,
    cautionMsg: 'High density push reduces dynamic range significantly.',
    dangerMsg: 'Master will sound brick-walled. Dynamics gone.',
    read: (chain) => Math.round((numberAt(objectAt(chain, 'density_push'), 'density') ?? 0.15) * 100),
    write: (chain, value) => {
      const current = objectAt(chain, 'density_push');
      return {
        ...chain,
        density_push: {
          enabled: orDefault(current, 'enabled', true),
          density: value / 100,
          drive_db: orDefault(current, 'drive_db', 1.5),
          ceiling_db: orDefault(current, 'ceiling_db', -0.3),
        },
      };
    },
  },
  {
    key: 'limiter',
    title: 'Limiter ceiling',
    unit: 'dBTP',
    hasSlider: true,
    min: -3,
    max: 0,
    step: 0.1,
    safeLow: -1,
    safeHigh: -0.3,
    cautionMsg: 'Ceilings above -0.3 dBTP risk inter-sample clipping.',
    dangerMsg: 'Inter-sample clipping likely on streaming codecs.',
    read: (chain) => numberAt(chain, 'ceiling') ?? NaN,
    write: (chain, value) => ({ ...chain, ceiling: value }),
  },
  {
    key: 'gain',
    title: 'Target loudness',
    unit: 'LUFS',
    hasSlider: true,
    min: -16,
    max: -6,
    step: 0.1,
    safeLow: -10,
    safeHigh: -7,
    cautionMsg: 'Above -7 LUFS pushes the limiter hard - listen on multiple systems.',
    dangerMsg: 'Brick-walled. Streaming services will normalize and you lose impact.',
    cautionMsgLow: 'Below -10 LUFS the master may sound quiet next to other tracks.',
    dangerMsgLow: 'Master is significantly quieter than typical streaming targets.',
    read: (chain) => numberAt(chain, 'target_lufs') ?? NaN,
    write: (chain, value) => ({ ...chain, target_lufs: value }),
  },
  switchRow('dc', 'DC Offset Removal'),
  switchRow('click', 'Click Repair'),
  switchRow('mid-blend', 'Parallel Mid Blend'),
  switchRow('comp', 'Compression'),
  switchRow('finish', 'Finish'),
];

/** The constant table, keyed by chain step key. */
export const CHAIN_PARAMETER_TABLE: ReadonlyMap<string, ParameterSpec> = new Map(ROWS.map((r) => [r.key, r]));

/** The row of a step key, or undefined for steps without a parameter popover. */
export function parameterSpec(key: string): ParameterSpec | undefined {
  return CHAIN_PARAMETER_TABLE.get(key);
}

export interface ZoneBand {
  safeLow: number;
  safeHigh: number;
}

/** Half the safe band, at least 1: how far past the band the caution zone reaches. */
export function zoneWidening(band: ZoneBand): number {
  return Math.max(1, (band.safeHigh - band.safeLow) * 0.5);
}

/** Zone of a value against a safe band. */
export function zoneOf(value: number, band: ZoneBand): Zone {
  const w = zoneWidening(band);
  if (value < band.safeLow - w || value > band.safeHigh + w) return 'danger';
  if (value < band.safeLow || value > band.safeHigh) return 'caution';
  return 'safe';
}

export interface WarningTexts extends ZoneBand {
  cautionMsg: string;
  dangerMsg: string;
  cautionMsgLow?: string;
  dangerMsgLow?: string;
}

/** The warning for a value, or null inside the safe band. Low texts fall back to the high ones. */
export function warningFor(value: number, row: WarningTexts): string | null {
  const zone = zoneOf(value, row);
  if (zone === 'safe') return null;
  if (value < row.safeLow) {
    return zone === 'danger' ? (row.dangerMsgLow ?? row.dangerMsg) : (row.cautionMsgLow ?? row.cautionMsg);
  }
  return zone === 'danger' ? row.dangerMsg : row.cautionMsg;
}

export interface ZoneSegments {
  dangerLow: number;
  cautionLow: number;
  safe: number;
  cautionHigh: number;
  dangerHigh: number;
}

/** Widths in percent of the slider range of the five zone-bar segments, left to right. */
export function zoneSegments(row: ZoneBand & { min: number; max: number }): ZoneSegments {
  const w = zoneWidening(row);
  const range = row.max - row.min;
  if (!(range > 0)) return { dangerLow: 0, cautionLow: 0, safe: 100, cautionHigh: 0, dangerHigh: 0 };
  const pct = (x: number) => Math.max(0, (x / range) * 100);
  const dangerLow = pct(row.safeLow - w - row.min);
  const cautionLow = pct(row.safeLow - Math.max(row.safeLow - w, row.min));
  const safe = pct(row.safeHigh - row.safeLow);
  const cautionHigh = pct(Math.min(row.safeHigh + w, row.max) - row.safeHigh);
  const dangerHigh = Math.max(0, 100 - dangerLow - cautionLow - safe - cautionHigh);
  return { dangerLow, cautionLow, safe, cautionHigh, dangerHigh };
}

/** A whole number unchanged, any other number with one decimal. */
function sliderNumber(value: number): string {
  return Number.isInteger(value) ? String(value) : value.toFixed(1);
}

/** Value text of the single-parameter popover: "+" only for dB, LUFS and dBTP values above 0. */
export function formatParameterValue(value: number, unit: string): string {
  const sign = value > 0 && (unit === 'dB' || unit === 'LUFS' || unit === 'dBTP') ? '+' : '';
  return `${sign}${sliderNumber(value)}${unit ? ` ${unit}` : ''}`;
}

/** Value text of a multi-slider row: "+" for any value above 0, whatever the unit. */
export function formatMultiSliderValue(value: number, unit: string): string {
  const sign = value > 0 ? '+' : '';
  return `${sign}${sliderNumber(value)}${unit ? ` ${unit}` : ''}`;
}
