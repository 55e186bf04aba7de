// The user's settings, one JSON object under "velmora-settings" in the page's local storage.
// No cache: every call reads the stored text afresh.

export type Destination = 'club' | 'streaming' | 'critical' | 'gentle';
export type ExportFormat = 'wav' | 'aiff' | 'mp3' | 'flac';

export interface AppSettings {
  /** LUFS. */
  defaultTargetLufs: number;
  /** null: a custom target. */
  destination: Destination | null;
  hasOnboarded: boolean;
  /** 16, 24 or 32 (32-bit float, wav only). */
  bitDepth: number;
  exportFormat: ExportFormat;
  /** kbps, 128 to 320 in steps of 32. */
  mp3BitRate: number;
  mp3PreventClipping: boolean;
  /** 0 to 8. */
  flacCompressionLevel: number;
  normalize: boolean;
  dithering: boolean;
  /** null: the system's default device. */
  outputDeviceId: string | null;
  /** null: the device's default format. */
  outputSampleFormat: string | null;
  /** The application version under which the engine last reported ready. */
  engineWarmedVersion?: string;
  /** Keys written by other versions stay and are written back. */
  [key: string]: unknown;
}

export const SETTINGS_KEY = 'velmora-settings';

export const DEFAULT_SETTINGS: Readonly<AppSettings> = Object.freeze({
  defaultTargetLufs: -12,
  destination: null,
  hasOnboarded: false,
  bitDepth: 24,
  exportFormat: 'wav',
  mp3BitRate: 320,
  mp3PreventClipping: true,
  flacCompressionLevel: 5,
  normalize: true,
  dithering: true,
  outputDeviceId: null,
  outputSampleFormat: null,
});

export const destinationTargets: Readonly<Record<Destination, number>> = Object.freeze({
  club: -9,
  streaming: -14,
  critical: -12,
  gentle: -12,
});

export const destinations: readonly Destination[] = ['club', 'streaming', 'critical', 'gentle'];

export function isDestination(d: unknown): d is Destination {
  return typeof d === 'string' && (destinations as readonly string[]).includes(d);
}

/** The analysis style for a destination (custom targets analyse "neutral"). */
export function analysisStyleFor(destination: Destination | null | undefined): 'neutral' | 'gentle' {
  return destination === 'gentle' ? 'gentle' : 'neutral';
}

/** Settings with a destination chosen: both the destination and its target. */
export function withDestination(settings: AppSettings, destination: Destination): AppSettings {
  return { ...settings, destination, defaultTargetLufs: destinationTargets[destination] };
}

/** The stored settings over the defaults. A stored object without a boolean `hasOnboarded`
 *  counts as onboarded; anything unreadable gives the defaults (so the tour runs again). */
export async function loadSettings(): Promise<AppSettings> {
  try {
    const text = window.localStorage.getItem(SETTINGS_KEY);
    if (!text) return { ...DEFAULT_SETTINGS };
    const stored: unknown = JSON.parse(text);
    if (stored === null || typeof stored !== 'object' || Array.isArray(stored)) return { ...DEFAULT_SETTINGS };
    const s = stored as Record<string, unknown>;
    const hasOnboarded = typeof s.hasOnboarded === 'boolean' ? s.hasOnboarded : true;
    return { ...DEFAULT_SETTINGS, ...s, hasOnboarded } as AppSettings;
  } catch {
    return { ...DEFAULT_SETTINGS };
  }
}

/** Writes the whole object; a storage failure rejects. */
export async function saveSettings(settings: AppSettings): Promise<void> {
  window.localStorage.setItem(SETTINGS_KEY, JSON.stringify(settings));
}
