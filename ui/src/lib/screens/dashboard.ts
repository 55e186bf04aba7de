// What the dashboard and the new-master screen show, as pure functions.
import { loudnessGain, meanGain, type HistoryGroup, type HistoryRecord } from '../stores/history';
import type { AppSettings, Destination } from '../stores/settings';
import { signedOneDecimal } from './spectralBalance';

export const supportedAudioExtensions = ['.wav', '.flac', '.aif', '.aiff', '.ogg', '.mp3'];

/** The first dropped path with an accepted extension (case-insensitive), or null. */
export function firstAcceptedPath(paths: readonly string[]): string | null {
  return paths.find((p) => supportedAudioExtensions.some((ext) => p.toLowerCase().endsWith(ext))) ?? null;
}

export const tips: readonly { title: string; text: string }[] = [
  {
    title: 'Destination-aware mastering',
    text: 'Choose Club, Streaming, or Critical and the chain adapts to each target.',
  },
  {
    title: 'Re-master anytime',
    text: 'Click any row to re-run the chain with different settings - your original is always preserved.',
  },
  {
    title: 'LUFS targets',
    text: 'Streaming targets -14 LUFS. Club targets -10 LUFS. The app handles the gain staging.',
  },
  { title: 'Export formats', text: 'WAV, FLAC, or MP3 - choose per export. FLAC for archival, MP3 for quick shares.' },
  { title: 'History is local', text: 'All data stays on your machine. No cloud, no tracking, no account required.' },
];

/** Groups shown while the list is collapsed. */
export const COLLAPSED_GROUPS = 3;

/** "3 masters · avg +4.2 LUFS gain": the mean over groups of their latest run's gain (runs
 *  without both loudness figures left out). */
export function recentSubtitle(records: readonly HistoryRecord[], groups: readonly HistoryGroup[]): string {
  const n = records.length;
  const avg = meanGain(groups.map((g) => g.latest));
  return `${n} ${n === 1 ? 'master' : 'masters'} · avg ${avg.toFixed(1)} LUFS gain`;
}

/** Before, after and the signed difference of one run, each with one decimal; "--" for a missing figure. */
export function lufsTriple(r: Pick<HistoryRecord, 'originalLufs' | 'masteredLufs'>): {
  before: string;
  after: string;
  diff: string;
} {
  const gain = loudnessGain(r);
  const shown = (v: number | null) => (v === null ? '--' : v.toFixed(1));
  return {
    before: shown(r.originalLufs),
    after: shown(r.masteredLufs),
    diff: `(${gain === null ? '--' : signedOneDecimal(gain)})`,
  };
}

export const destinationLabels: Readonly<Record<Destination, string>> = {
  club: 'Club',
  streaming: 'Streaming',
  critical: 'Critical',
  gentle: 'Gentle',
};

const destinationHints: Readonly<Record<Destination, string>> = {
  club: 'Club - targets -9 LUFS. Built for club PAs next to released records.',
  streaming: "Streaming - targets -14 LUFS and -1 dBTP. Platforms won't turn you down.",
  critical: 'Critical listening - targets -12 LUFS. Dynamics first.',
  gentle: 'Gentle - lighter processing, -12 LUFS. A safe place to start.',
};

export function destinationHint(settings: Pick<AppSettings, 'destination' | 'defaultTargetLufs'>): string {
  if (settings.destination && settings.destination in destinationHints) return destinationHints[settings.destination];
  return `Custom target: ${settings.defaultTargetLufs.toFixed(1)} LUFS (change in Settings)`;
}

export type SourceChoice = 'Auto' | 'Digital' | 'Vinyl';

/** The analysis mode of a source choice: none for "Auto" (the engine then takes "digital"). */
export function modeOf(source: SourceChoice): 'digital' | 'vinyl' | undefined {
  return source === 'Digital' ? 'digital' : source === 'Vinyl' ? 'vinyl' : undefined;
}
