// Texts of the analysis review screen, derived from the analysis report.
import { oneDecimal } from './textForms';

type Report = Record<string, unknown>;

/** One-decimal text of a measurement; "--" when the engine sent null (a non-finite measurement). */
export function metricText(value: unknown): string {
  return typeof value === 'number' && Number.isFinite(value) ? oneDecimal(value) : '--';
}

/** True peak shown as 0.0 when absent or null. */
export function truePeakText(report: Report): string {
  const v = report.true_peak_db;
  return metricText(typeof v === 'number' ? v : 0);
}

/** Detail of the first "clipped_source" problem, or null when there is none. */
export function clipWarningDetail(report: Report): string | null {
  const problems = Array.isArray(report.problems) ? report.problems : [];
  for (const p of problems) {
    if (p && typeof p === 'object' && (p as Report).type === 'clipped_source') {
      const detail = (p as Report).detail;
      return typeof detail === 'string' ? detail : '';
    }
  }
  return null;
}

export interface GenrePillView {
  text: string;
  tooltip: string;
  finalMix: boolean;
}

/** The genre pill, or null when the bucket is absent or "unknown". */
export function genrePill(report: Report): GenrePillView | null {
  const g = report.genre_detection as Report | null | undefined;
  const bucket = g && typeof g === 'object' ? g.bucket : undefined;
  if (typeof bucket !== 'string' || bucket === '' || bucket === 'unknown') return null;
  const margin = typeof g!.score_margin === 'number' ? (g!.score_margin as number).toFixed(2) : String(g!.score_margin);
  const lines = [`Detected: ${bucket} (margin ${margin})`];
  if (g!.second_choice) lines.push(`Second choice: ${String(g!.second_choice)}`);
  const fm = report.final_mix_signal as Report | null | undefined;
  const finalMix = !!fm && typeof fm === 'object' && fm.is_final_mix === true;
  if (finalMix) lines.push(`Final mix: ${String(fm!.reason ?? '')}`);
  const gates = Array.isArray(report.applied_gates) ? report.applied_gates : [];
  if (gates.length > 0) {
    lines.push('Applied gates:');
    for (const gate of gates) lines.push(`  ${String(gate)}`);
  }
  return { text: bucket.replaceAll('_', ' '), tooltip: lines.join('\n'), finalMix };
}

/** LufsSlider readout: thin space or U+2212 minus, then the one-decimal magnitude. */
export function lufsReadout(value: number): string {
  const sign = value >= 0 ? '\u2009' : '\u2212';
  return `${sign}${oneDecimal(Math.abs(value))}`;
}
