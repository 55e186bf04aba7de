// The repair screen's states, texts and the flow that drives the engine's vinyl analysis and
// click repair. The screen component renders `RepairState` and calls `RepairFlow`.

export type RecommendationStatus = 'needed' | 'borderline' | 'not_needed' | string;

export interface Recommendation {
  status: RecommendationStatus;
  reason: string;
}

export interface CleanupResult {
  output_path: string;
  click_count: number;
  [k: string]: unknown;
}

export type RepairState =
  | { kind: 'idle' }
  | { kind: 'analyzing'; path: string }
  | { kind: 'recommendation'; path: string; rec: Recommendation }
  | { kind: 'processing'; path: string }
  | { kind: 'done'; result: CleanupResult };

export const supportedAudioExtensions = ['.wav', '.flac', '.aif', '.aiff', '.ogg', '.mp3'];

export const AUDIO_OPEN_FILTERS = [{ name: 'Audio', extensions: ['wav', 'flac', 'aif', 'aiff', 'mp3'] }];

export const UNAVAILABLE: Recommendation = { status: 'borderline', reason: 'Recommendation unavailable.' };

/** The text after the last "/" or "\\". */
export { fileBaseName as fileName } from '../controls/stages';

/** Label and colour of a recommendation status; an unknown status is shown as itself, uncoloured. */
export function statusStyle(status: string): { label: string; color: string | null } {
  switch (status) {
    case 'needed':
      return { label: 'cleanup recommended', color: 'var(--bass)' };
    case 'borderline':
      return { label: 'cleanup may help', color: 'var(--himid)' };
    case 'not_needed':
      return { label: 'looks clean', color: 'var(--accent)' };
    default:
      return { label: status, color: null };
  }
}

/** The first dropped path with a supported audio extension, or null. */
export function firstSupportedPath(paths: readonly string[]): string | null {
  return paths.find((p) => supportedAudioExtensions.some((e) => p.toLowerCase().endsWith(e))) ?? null;
}

/** " click" or " clicks" after the count. */
export function clickWord(count: number): string {
  return count === 1 ? ' click' : ' clicks';
}

/** What the screen uses of the engine client. */
export interface RepairClient {
  analyze(path: string, mode: string): Promise<Record<string, unknown>>;
  cleanup(path: string, options: { bit_depth: number }): Promise<Record<string, unknown>>;
}

function recommendationOf(report: Record<string, unknown> | null | undefined): Recommendation {
  const rec = report?.vinyl_cleanup_recommendation as Partial<Recommendation> | null | undefined;
  return rec && typeof rec === 'object'
    ? { status: String(rec.status ?? ''), reason: String(rec.reason ?? '') }
    : UNAVAILABLE;
}

/** Drives the engine; each reply sets the state in the order the replies arrive. */
export class RepairFlow {
  constructor(
    private client: RepairClient,
    private set: (s: RepairState) => void,
    private onError: (e: unknown) => void,
  ) {}

  async start(path: string): Promise<void> {
    this.set({ kind: 'analyzing', path });
    try {
      const report = await this.client.analyze(path, 'vinyl');
      this.set({ kind: 'recommendation', path, rec: recommendationOf(report) });
    } catch (e) {
      this.onError(e);
    }
  }

  async repair(path: string): Promise<void> {
    this.set({ kind: 'processing', path });
    try {
      const result = await this.client.cleanup(path, { bit_depth: 24 });
      this.set({ kind: 'done', result: result as CleanupResult });
    } catch (e) {
      this.onError(e);
    }
  }
}
