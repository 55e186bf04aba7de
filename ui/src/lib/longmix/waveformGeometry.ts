// Geometry of the long-mix waveform: where the envelope, the automation line, the points and
// the pending suggestions sit, in pixels (canvas) or percent (elements over the canvas).
// Pure functions; ReviewWaveform.svelte only paints what these return.

import { AUTOMATION_MAX_GAIN_DB, type MixAutomation, type MixPoint } from './automation';
import type { ReviewSuggestion } from './reviewModel';

/** Vertical scale around the middle line, px per dB, on a stage tall enough for it. */
export const PX_PER_DB = 42;

/** Room kept between a ±2 dB point's centre and the stage's top or bottom edge, px: the marker's
 *  radius and the row of labels above it. */
export const EDGE_PX = 16;

/**
 * The scale on a stage h px tall: 42 px per dB, or less when the stage is too short to keep the
 * ±2 dB points EDGE_PX inside its edges (a 170 px stage gets 34.5); 0 for a stage with no room.
 */
export function pxPerDb(h: number): number {
  return Math.max(0, Math.min(PX_PER_DB, (h / 2 - EDGE_PX) / AUTOMATION_MAX_GAIN_DB));
}

export type EnvelopeEntry = readonly [number, number, number]; // [time, min, max]

/** t / d * w; 0 when d is 0 or less. */
export function timeToX(t: number, d: number, w: number): number {
  return d > 0 ? (t / d) * w : 0;
}

/** x / w * d clamped to [0, d]. */
export function xToTime(x: number, w: number, d: number): number {
  if (w <= 0 || d <= 0) return 0;
  return Math.min(d, Math.max(0, (x / w) * d));
}

export function gainToY(gain: number, h: number): number {
  return h / 2 - gain * pxPerDb(h);
}

/** (h / 2 - y) / pxPerDb(h) clamped to ±2 dB; 0 on a stage with no room. */
export function yToGain(y: number, h: number): number {
  const scale = pxPerDb(h);
  if (scale === 0) return 0;
  return Math.min(AUTOMATION_MAX_GAIN_DB, Math.max(-AUTOMATION_MAX_GAIN_DB, (h / 2 - y) / scale));
}

/** Grid lines: vertical at 100, 200, … below w (at half pixels), horizontal at fixed fractions of h. */
export function gridLines(w: number, h: number): { vertical: number[]; horizontal: number[] } {
  const vertical: number[] = [];
  for (let x = 100; x < w; x += 100) vertical.push(x + 0.5);
  return { vertical, horizontal: [0.18, 0.36, 0.64, 0.82].map((f) => f * h) };
}

/**
 * One vertical segment per pixel column: [x, yTop, yBottom]. The entries are spread evenly
 * over the width (their time column is not used), so hours of envelope cost the same as seconds.
 * Empty when the envelope has fewer than two entries.
 */
export function envelopeColumns(env: readonly EnvelopeEntry[], w: number, h: number): [number, number, number][] {
  const n = env.length;
  if (n < 2 || w <= 0) return [];
  let m = 0;
  for (const [, lo, hi] of env) m = Math.max(m, Math.abs(lo), Math.abs(hi));
  const s = m > 0 ? ((h / 2) * 0.85) / m : 0;
  const cols: [number, number, number][] = [];
  const width = Math.floor(w);
  for (let c = 0; c < width; c++) {
    const p = (c / w) * (n - 1);
    const k = Math.min(n - 2, Math.floor(p));
    const f = p - k;
    const top = env[k][2] + (env[k + 1][2] - env[k][2]) * f;
    const bottom = env[k][1] + (env[k + 1][1] - env[k][1]) * f;
    cols.push([c, h / 2 - top * s, h / 2 - bottom * s]);
  }
  return cols;
}

/**
 * The stepped ramp line through a leading {0 s, 0 dB} and the given (time, gain) pairs: for each
 * point a segment holding the previous gain until the ramp start (never left of 0), then the ramp
 * to the point, and finally a hold to the end. Returns the polyline's vertices.
 */
export function rampLine(
  points: readonly { time: number; gain: number }[],
  d: number,
  w: number,
  h: number,
  rampSeconds: number,
): [number, number][] {
  const out: [number, number][] = [[timeToX(0, d, w), gainToY(0, h)]];
  let prevGain = 0;
  for (const p of points) {
    out.push([Math.max(0, timeToX(p.time - rampSeconds, d, w)), gainToY(prevGain, h)]);
    out.push([timeToX(p.time, d, w), gainToY(p.gain, h)]);
    prevGain = p.gain;
  }
  out.push([timeToX(d, d, w), gainToY(prevGain, h)]);
  return out;
}

/** Suggestions neither accepted nor deleted, with their index in the review's list. */
export function pendingSuggestions(list: readonly ReviewSuggestion[]): { index: number; s: ReviewSuggestion }[] {
  const out: { index: number; s: ReviewSuggestion }[] = [];
  list.forEach((s, index) => {
    if (!s.accepted && !s.deleted) out.push({ index, s });
  });
  return out;
}

function pct(t: number, d: number): number {
  return Math.min(100, Math.max(0, (t / d) * 100));
}

/**
 * The highlighted section in percent of the duration: from the anchor (the selected pending
 * suggestion, or, without a suggestion index, the selected point) to the next later time among
 * all points and pending suggestions. Null when there is no anchor or d <= 0.
 */
export function sectionHighlight(
  d: number,
  points: readonly MixPoint[],
  suggestions: readonly ReviewSuggestion[],
  selectedIndex: number | null,
  selectedSuggestionIndex: number | null,
): { left: number; right: number } | null {
  if (!(d > 0)) return null;
  const pending = pendingSuggestions(suggestions);
  let anchor: number | null = null;
  if (selectedSuggestionIndex !== null && selectedSuggestionIndex !== undefined) {
    const hit = pending.find((p) => p.index === selectedSuggestionIndex);
    if (hit) anchor = hit.s.time_seconds;
  } else if (selectedIndex !== null && selectedIndex !== undefined && points[selectedIndex]) {
    anchor = points[selectedIndex].timeSeconds;
  }
  if (anchor === null) return null;
  let end = d;
  for (const t of [...points.map((p) => p.timeSeconds), ...pending.map((p) => p.s.time_seconds)]) {
    if (t > anchor && t < end) end = t;
  }
  return { left: pct(anchor, d), right: pct(end, d) };
}

/** "AUTO" when an accepted, live suggestion has exactly this point's time and applied gain, else "MANUAL". */
export function pointLabel(point: MixPoint, suggestions: readonly ReviewSuggestion[]): 'AUTO' | 'MANUAL' {
  const auto = suggestions.some(
    (s) =>
      s.accepted &&
      !s.deleted &&
      s.time_seconds === point.timeSeconds &&
      (s.active_gain_db ?? s.recommended_adjustment_db) === point.gainDb,
  );
  return auto ? 'AUTO' : 'MANUAL';
}

/** Time as a percent of d, clamped to [0, 100]; 0 when d <= 0. */
export function percentOf(t: number, d: number): number {
  return d > 0 ? pct(t, d) : 0;
}

/** Merged points drawn by the automation line. */
export function automationLinePoints(a: MixAutomation | null): { time: number; gain: number }[] {
  return a ? a.points.map((p) => ({ time: p.timeSeconds, gain: p.gainDb })) : [];
}

/** Key handling of a point marker: the move it asks for, or null for keys it does not move by. */
export function pointKeyMove(key: string, shift: boolean, p: MixPoint): { time: number; gain: number } | null {
  const dt = shift ? 10 : 1;
  const dg = shift ? 0.5 : 0.1;
  switch (key) {
    case 'ArrowLeft':
      return { time: p.timeSeconds - dt, gain: p.gainDb };
    case 'ArrowRight':
      return { time: p.timeSeconds + dt, gain: p.gainDb };
    case 'ArrowUp':
      return { time: p.timeSeconds, gain: roundTenth(p.gainDb + dg) };
    case 'ArrowDown':
      return { time: p.timeSeconds, gain: roundTenth(p.gainDb - dg) };
    default:
      return null;
  }
}

// Keeps repeated 0.1 dB steps from drifting (-1.95 - 0.1 reads -2.05, not -2.0500000000000003).
function roundTenth(x: number): number {
  return Math.round(x * 1e9) / 1e9;
}
