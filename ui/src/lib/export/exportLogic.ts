// Export of a finished master: the default save path, the export run with its messages, the
// search for a readable mastered file, and the format picker's patches and hints.

import { containerKind } from '../engine/engineClient';
import { engineErrorText, engineErrorTexts, errorMessage } from '../engine/errors';
import type { SampleFormat } from '../engine/sampleFormat';

export type ExportFormat = 'wav' | 'aiff' | 'mp3' | 'flac';
export const EXPORT_FORMATS: ExportFormat[] = ['wav', 'aiff', 'mp3', 'flac'];

export const MOVED_OR_DELETED =
  'The exported file was moved or deleted and the audio buffer is no longer available. Please re-master the track to export again.';

/**
 * Source name with a final .wav/.mp3/.aif/.aiff/.flac (any case) replaced by "_mastered.<fmt>",
 * placed in the source's folder ("/" or "\" separated); the bare name when inPath has no folder.
 */
export function defaultSavePath(inPath: string, resultFile: string, format: string): string {
  const name = resultFile.replace(/\.(wav|mp3|aiff?|flac)$/i, '_mastered.' + format);
  const cut = Math.max(inPath.lastIndexOf('/'), inPath.lastIndexOf('\\'));
  return cut >= 0 ? inPath.slice(0, cut) + '/' + name : name;
}

/** The save dialog's one filter for a format. */
export function saveFilter(format: string): { name: string; extensions: string[] } {
  return { name: format.toUpperCase(), extensions: [format] };
}

/**
 * A failure as export text, always a sentence: an engine error {code, message} as its code's user
 * text (the engine's own message when the code has none), anything else as the page's error text.
 */
export function exportFailureText(e: unknown): string {
  const rec = e as { code?: unknown; message?: unknown } | null;
  if (rec && typeof rec === 'object' && typeof rec.code === 'string') {
    if (Object.prototype.hasOwnProperty.call(engineErrorTexts, rec.code)) return engineErrorText(rec.code);
    const message = typeof rec.message === 'string' ? rec.message.trim() : '';
    return message || engineErrorText(rec.code);
  }
  return errorMessage(e);
}

/** The toast for a failed export. */
export function exportFailureToast(e: unknown): string {
  const m = exportFailureText(e);
  return m.includes('no mastered audio') ? MOVED_OR_DELETED : 'Export failed: ' + m;
}

export interface ExportSettings {
  exportFormat: ExportFormat;
  bitDepth: number;
  dither: boolean;
  mp3BitRate: number;
  flacCompressionLevel: number;
}

export interface ExportDeps {
  saveDialog(o: { defaultPath: string; filters: { name: string; extensions: string[] }[] }): Promise<string | null>;
  pathExists(path: string): Promise<boolean>;
  /** The sample format in the file's header (WAV, AIFF, FLAC), null when it cannot be told. */
  sampleFormatOf(path: string): Promise<SampleFormat | null>;
  encodeDisk(src: string, dst: string, format: string, options: Record<string, unknown>): Promise<string>;
}

export interface ExportHost {
  exporting: boolean;
  readSource: string | null;
  inPath: string;
  resultFile: string;
  settings: ExportSettings;
  setExporting(on: boolean): void;
  exported(path: string): void; // sets exportedPath and hasExported
  onExport?(path: string): void;
  onShowToast?(text: string): void;
}

/** "32-bit float" for 32, else "{n}-bit". */
function depthWords(bitDepth: number): string {
  return bitDepth === 32 ? '32-bit float' : `${bitDepth}-bit`;
}

/**
 * Why an export from `sourcePath` must be refused: the source holds fewer bits than the export
 * would claim (a 16-bit copy written out as 32-bit float), or is an MP3 and the export lossless.
 * That happens when the master itself is gone and only an earlier export is left to read. Null
 * when the source holds enough, when the export is an MP3, or when the source's depth cannot be
 * told from its header.
 */
export function lowerDepthRefusal(
  sourcePath: string,
  source: SampleFormat | null,
  format: ExportFormat,
  bitDepth: number,
): string | null {
  if (format === 'mp3') return null;
  const dot = sourcePath.lastIndexOf('.');
  const lossy =
    dot > Math.max(sourcePath.lastIndexOf('/'), sourcePath.lastIndexOf('\\')) &&
    containerKind(sourcePath.slice(dot + 1)) === 'mp3';
  let have: string;
  if (lossy) have = 'an MP3';
  else if (source === null || source.bits >= bitDepth) return null;
  else have = `a ${source.bits}-bit`;
  return (
    `The full-quality master is no longer available: only ${have} copy of it is left. ` +
    `Master the track again to export a ${depthWords(bitDepth)} ${format.toUpperCase()}.`
  );
}

/** The result screen's export: one at a time, cancel is silent, every outcome with its toast. */
export async function doExport(host: ExportHost, deps: ExportDeps): Promise<void> {
  if (host.exporting) return;
  host.setExporting(true);
  try {
    const fmt = host.settings.exportFormat;
    if (host.readSource) {
      const source = await deps.sampleFormatOf(host.readSource).catch(() => null);
      const refusal = lowerDepthRefusal(host.readSource, source, fmt, host.settings.bitDepth);
      if (refusal) {
        host.onShowToast?.(refusal);
        return;
      }
    }
    const chosen = await deps.saveDialog({
      defaultPath: defaultSavePath(host.inPath, host.resultFile, fmt),
      filters: [saveFilter(fmt)],
    });
    if (!chosen) return;
    if (!host.readSource || !(await deps.pathExists(host.readSource))) throw new Error('no mastered audio');
    const path = await deps.encodeDisk(host.readSource, chosen, fmt, {
      dither: host.settings.dither,
      mp3BitRate: host.settings.mp3BitRate,
      flacCompressionLevel: host.settings.flacCompressionLevel,
      bitDepth: host.settings.bitDepth,
    });
    host.exported(path);
    host.onExport?.(path);
    host.onShowToast?.('Exported successfully.');
  } catch (e) {
    host.onShowToast?.(exportFailureToast(e));
  } finally {
    host.setExporting(false);
  }
}

/** The record's artifact when it exists, else the fallback when it exists, else view-only. */
export async function resolveReadableFile(
  artifactPath: string | null,
  fallbackPath: string | null,
  pathExists: (p: string) => Promise<boolean>,
): Promise<{ readPath: string | null; viewOnly: boolean }> {
  const exists = (p: string) => pathExists(p).catch(() => false);
  if (artifactPath && (await exists(artifactPath))) return { readPath: artifactPath, viewOnly: false };
  if (fallbackPath && (await exists(fallbackPath))) return { readPath: fallbackPath, viewOnly: false };
  return { readPath: null, viewOnly: true };
}

/** The export button's label. */
export function exportButtonLabel(exporting: boolean, format: string): string {
  return exporting ? 'Exporting…' : 'Export ' + format.toUpperCase();
}

// ---- format picker -----------------------------------------------------------------------------

export interface PickerPatch {
  value?: ExportFormat;
  mp3BitRate?: number;
  flacCompressionLevel?: number;
  bitDepth?: number;
  dither?: boolean;
  normalize?: boolean;
}

/** Choosing a format option ("WAV" …): the new format, plus 24 bit when 32-bit float is not offered. */
export function formatChoicePatch(option: string, bitDepth: number): { value: ExportFormat; bitDepth?: number } {
  const value = option.toLowerCase() as ExportFormat;
  return value !== 'wav' && bitDepth === 32 ? { value, bitDepth: 24 } : { value };
}

/** Bit-depth options: "32f" (32-bit float) for WAV only; none for MP3. */
export function bitDepthOptions(format: string): string[] {
  if (format === 'mp3') return [];
  return format === 'wav' ? ['16', '24', '32f'] : ['16', '24'];
}

export function bitDepthLabel(bitDepth: number): string {
  return bitDepth === 32 ? '32f' : String(bitDepth);
}

export function bitDepthFromLabel(label: string): number {
  return label === '32f' ? 32 : Number(label);
}

/** Dither only matters for 16-bit WAV or AIFF. */
export function ditherApplies(format: string, bitDepth: number): boolean {
  return (format === 'wav' || format === 'aiff') && bitDepth === 16;
}

export function pickerDitherHint(bitDepth: number): string {
  return bitDepth === 16
    ? 'Adds shaped noise on 16-bit export to reduce quantization artifacts.'
    : 'Only applies to 16-bit exports. At ' + bitDepthLabel(bitDepth) + '-bit the file stays bit-exact.';
}

export function pickerNormalizeHint(alreadyNormalized: boolean): string {
  return alreadyNormalized
    ? 'Warning: this master was already normalized. Exporting again will double-normalize and may push levels too hot.'
    : 'Pushes the output to the loudness target. Off skips the push and keeps headroom.';
}

/** A gain with one decimal and a "+" in front of 0 or more. */
export function signedGain(g: number): string {
  return (g >= 0 ? '+' : '') + g.toFixed(1);
}
