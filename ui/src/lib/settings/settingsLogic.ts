// Settings dialog rules: destinations, the patches each control sends and the hints it shows;
// the output-device dialog's texts and its controller.

import type { DeviceCaps } from '../player/playerBridge';

export type DestinationId = 'club' | 'streaming' | 'critical' | 'gentle';

/** Destinations in display order with their loudness targets (LUFS). Labels use U+2212. */
export const DESTINATIONS: { id: DestinationId; label: string; targetLufs: number }[] = [
  { id: 'club', label: 'Club / DJ sets (\u22129 LUFS)', targetLufs: -9 },
  { id: 'streaming', label: 'Streaming (\u221214 LUFS)', targetLufs: -14 },
  { id: 'critical', label: 'Critical listening (\u221212 LUFS)', targetLufs: -12 },
  { id: 'gentle', label: 'Gentle - lighter processing (\u221212 LUFS)', targetLufs: -12 },
];

export function destinationPatch(id: string): { destination: string; defaultTargetLufs: number } | null {
  const d = DESTINATIONS.find((x) => x.id === id);
  return d ? { destination: d.id, defaultTargetLufs: d.targetLufs } : null;
}

export function customTargetPatch(lufs: number): { defaultTargetLufs: number; destination: null } {
  return { defaultTargetLufs: lufs, destination: null };
}

/** "Custom (−11.5 LUFS)"; the number is left out when there is no custom target. */
export function customPlaceholder(customLufs: number | null): string {
  const n = customLufs === null || customLufs === undefined ? '' : Math.abs(customLufs).toFixed(1);
  return 'Custom (\u2212' + n + ' LUFS)';
}

/** The settings' dithering hint by format and bit depth. */
export function settingsDitherHint(format: string, bitDepth: number): string {
  if (format === 'mp3') return 'Not applied to MP3 - lossy encoding makes dither pointless.';
  if (bitDepth === 16) return 'Adds shaped noise on 16-bit export to reduce quantization artifacts.';
  return (
    'Only applies to 16-bit exports. At ' +
    (bitDepth === 32 ? '32f' : '24') +
    '-bit the file stays bit-exact - the noise floor is already inaudible.'
  );
}

export const NORMALIZE_HINT =
  'Pushes the output to the loudness target. Off skips the push and keeps headroom - EQ, compression and limiting still apply.';

export function settingsTabs(hasHelp: boolean): string[] {
  return hasHelp ? ['Audio', 'Updates', 'Help'] : ['Audio', 'Updates'];
}

// ---- output device ----------------------------------------------------------------------------

const FORMAT_TEXT: Record<string, string> = {
  i16: '16-bit integer',
  u16: '16-bit unsigned',
  i32: '32-bit integer',
  f32: '32-bit float',
  f64: '64-bit float',
};

export function sampleFormatText(name: string): string {
  return FORMAT_TEXT[name] ?? name;
}

export function deviceDefaultOption(caps: DeviceCaps | null): string {
  return caps ? 'Device default (' + sampleFormatText(caps.default_sample_format) + ')' : 'Device default';
}

export function capsNote(caps: DeviceCaps | null, capsError: string | null): string {
  if (capsError !== null) return 'Could not read this device: ' + capsError;
  if (caps) return caps.sample_rate / 1000 + ' kHz · ' + caps.channels + ' ch';
  return '';
}
