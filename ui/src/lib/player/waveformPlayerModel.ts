// The A/B player's geometry and texts: bar layout, the automation layer over the bars, and the
// format and statistics labels. Pure functions; WaveformPlayer.svelte paints their results.

import { formatMinSec } from './clock';

export const CANVAS_HEIGHT = 120; // CSS px
const BAR_MAX = 116; // px: tallest bar
const MID = 60; // px: middle line

export interface AutomationSpec {
  points: { time_seconds: number; gain_db: number }[];
  ramp_seconds?: number;
  max_gain_db?: number;
}

export interface PlayerMixPoint {
  timeSeconds: number;
  gainDb: number;
  baseline?: boolean;
}

/** Largest peak of both lanes, or 1 when both are empty or zero. */
export function peakScale(a: readonly number[] | null, b: readonly number[] | null): number {
  const max = (p: readonly number[] | null) => (p && p.length ? Math.max(...p.filter(Number.isFinite)) : 0);
  const m = Math.max(max(a), max(b), 0);
  return m > 0 ? m : 1;
}

export interface Bar {
  x: number;
  y: number;
  w: number;
  h: number;
  radius: number;
}

/** Bars of n peaks over W CSS px with a 1 px gap, centred on the middle line. */
export function barLayout(peaks: readonly number[], W: number, scale: number): Bar[] {
  const n = peaks.length;
  if (n === 0 || W <= 0) return [];
  const w = Math.max(1, (W - (n - 1)) / n);
  return peaks.map((peak, i) => {
    const h = Math.max(2, Math.min(peak / scale, 1) * BAR_MAX);
    return { x: i * (w + 1), y: MID - h / 2, w, h, radius: Math.min(w / 2, h / 2) };
  });
}

/** Played fraction of the current lane. */
export function playedFraction(position: number, duration: number): number {
  return duration > 0 ? Math.min(position / duration, 1) : 0;
}

/** Pointer x over the canvas to a time within the current lane. */
export function pointerTime(x: number, left: number, width: number, duration: number): number {
  const f = width > 0 ? Math.min(Math.max((x - left) / width, 0), 1) : 0;
  return f * duration;
}

/** The baseline {0 s, 0 dB} then the automation's finite, positive-time points in ascending time. */
export function automationPointsWithBaseline(spec: AutomationSpec | null): PlayerMixPoint[] {
  const pts = (spec?.points ?? [])
    .filter((p) => Number.isFinite(p.time_seconds) && p.time_seconds > 0)
    .map((p) => ({ timeSeconds: p.time_seconds, gainDb: p.gain_db }))
    .sort((a, b) => a.timeSeconds - b.timeSeconds);
  return [{ timeSeconds: 0, gainDb: 0, baseline: true }, ...pts];
}

/** Gain range of the layer: |max_gain_db| (2 when 0 or absent), never below 0.001. */
export function automationRange(spec: AutomationSpec | null): number {
  const m = spec?.max_gain_db ? spec.max_gain_db : 2;
  return Math.max(Math.abs(m), 0.001);
}

/** y on the 1000 x 150 box. */
export function automationY(gain: number, range: number): number {
  return 75 - (gain / range) * 48;
}

/** x on the 1000 x 150 box; 0 when the duration is 0. */
export function automationX(t: number, duration: number): number {
  return duration > 0 ? Math.min(Math.max((t / duration) * 1000, 0), 1000) : 0;
}

/** SVG path of the curve: hold the previous gain until each point, then ramp after it. */
export function automationCurvePath(
  points: readonly PlayerMixPoint[],
  duration: number,
  spec: AutomationSpec | null,
): string {
  const r = automationRange(spec);
  const ramp = spec?.ramp_seconds ? spec.ramp_seconds : 8;
  const parts = [`M 0 ${automationY(0, r)}`];
  let prev = 0;
  for (const p of points.slice(1)) {
    parts.push(`L ${automationX(p.timeSeconds, duration)} ${automationY(prev, r)}`);
    parts.push(`L ${automationX(Math.min(duration, p.timeSeconds + ramp), duration)} ${automationY(p.gainDb, r)}`);
    prev = p.gainDb;
  }
  parts.push(`L 1000 ${automationY(prev, r)}`);
  return parts.join(' ');
}

/** Selection band on the box from the selected point to the next one (or the lane's end). */
export function selectionBand(
  points: readonly PlayerMixPoint[],
  selected: number,
  duration: number,
): { x0: number; x1: number } | null {
  if (!(selected > 0) || !points[selected]) return null;
  const next = points[selected + 1]?.timeSeconds ?? duration;
  return { x0: automationX(points[selected].timeSeconds, duration), x1: automationX(next, duration) };
}

/** Marker placement: left in percent, top in px. */
export function markerPosition(p: PlayerMixPoint, duration: number, range: number): { leftPct: number; topPx: number } {
  return {
    leftPct: duration > 0 ? (p.timeSeconds / duration) * 100 : 0,
    topPx: automationY(p.gainDb, range) * 0.8,
  };
}

export function markerLabel(p: PlayerMixPoint): string {
  return 'Mix point at ' + formatMinSec(p.timeSeconds);
}

/**
 * What the player area says when audio failed to load, or null when both lanes play: a load that
 * failed as a whole (no device, nothing decodable) names its error; otherwise the lane that is
 * missing is named with its decoding error.
 */
export function loadErrorText(lanes: {
  errorA: string | null;
  errorB: string | null;
  availableA: boolean;
  availableB: boolean;
}): string | null {
  const { errorA, errorB, availableA, availableB } = lanes;
  if (!availableA && !availableB) {
    const why = errorB ?? errorA;
    return why ? `Couldn't load the audio: ${why}` : null;
  }
  if (!availableB && errorB) return `The master can't be played: ${errorB}`;
  if (!availableA && errorA) return `The original can't be played: ${errorA}`;
  return null;
}

/** "44.1 kHz / 24 bit"; whole kHz without decimals, "-" without a rate. */
export function formatLabel(rate: number | null, bitDepth: number): string {
  let khz = '-';
  if (rate !== null && rate !== undefined && Number.isFinite(rate)) {
    const k = rate / 1000;
    khz = Number.isInteger(k) ? String(k) : k.toFixed(1);
  }
  return `${khz} kHz / ${bitDepth} bit`;
}

/** A statistic with one decimal, or "-" when null. */
export function formatStat(v: number | null | undefined): string {
  return v === null || v === undefined || !Number.isFinite(v) ? '-' : v.toFixed(1);
}

/** The fallback toast for a "player://device-fell-back" payload. */
export function fallbackToast(e: { device: string | null; error: string | null }): string {
  if (e.error) return 'Output device disconnected - no other output available';
  return 'Output device disconnected - switched to ' + (e.device ?? 'system default');
}
