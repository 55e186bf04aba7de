// Number and time texts shared by the chain editor, the review screens and the
// result screen. Every function is total: non-finite input gives a readable text
// instead of throwing.
import { formatDuration } from '../stores/history';

/** The number written with exactly one decimal (-0.5, 2.0). */
export function oneDecimal(value: number): string {
  if (!Number.isFinite(value)) return String(value);
  const text = value.toFixed(1);
  // -0.04 would read "-0.0"; a zero never carries a sign.
  return text === '-0.0' ? '0.0' : text;
}

/** Shortest text that reads back as the same number, no trailing zeros (-1, -0.5, 16500). */
export function plainNumber(value: number): string {
  if (Object.is(value, -0)) return '0';
  return String(value);
}

/** Whole-number percentage of a 0..1 fraction, halves rounded upward (0.145 -> 15 when exact). */
export function wholePercent(fraction: number): number {
  return roundHalfUp(fraction * 100);
}

/** Whole-number percentage of a 0..1 fraction with the fraction cut off (0.139 -> 13), the rule of
 *  the engine's own saturation and density texts, so a pill and the engine's step agree. */
export function truncatedPercent(fraction: number): number {
  const p = Math.trunc(fraction * 100);
  return Object.is(p, -0) ? 0 : p;
}

/** Nearest whole number, halves upward (2.5 -> 3, -2.5 -> -2). */
export function roundHalfUp(value: number): number {
  const r = Math.floor(value + 0.5);
  return Object.is(r, -0) ? 0 : r;
}

/** "+" for a gain above 0, else nothing (a negative number carries its own minus). */
export function plusSign(value: number): string {
  return value > 0 ? '+' : '';
}

/**
 * Duration text: seconds to the nearest whole second (halves up, never below 0) as mm:ss,
 * or hh:mm:ss from one hour on; the history's duration form, so the two always agree.
 */
export function formatClock(seconds: number): string {
  return formatDuration(seconds);
}

/** A finite number, or undefined for null, absent, NaN or a non-number. */
export function finiteOrUndefined(value: unknown): number | undefined {
  return typeof value === 'number' && Number.isFinite(value) ? value : undefined;
}
