// The page's one client of the audio engine. Each engine command becomes one request line sent
// through the backend command `send_command`; answers come back on "sidecar://event" and are
// matched to their request by id. The same event carries the supervisor's own events (ready,
// crashed, stalled, boot phase), passed on through four callbacks; a crash rejects every request
// still in flight.
import { invoke, listen } from './backend';
import { EngineError, errorMessage } from './errors';
import { exportSampleFormat, fileSampleFormat, sameSampleFormat } from './sampleFormat';
import { newUuid } from './uuid';

export const SIDECAR_EVENT = 'sidecar://event';

/** Called with an engine stage name and its optional detail text. */
export type ProgressFn = (stage: string, detail?: string) => void;

export type EngineData = Record<string, unknown>;

/** The supervisor's status, tagged by `status`. */
export type BootStatus =
  | { status: 'booting' }
  | { status: 'ready'; version: string }
  | { status: 'crashed'; message: string }
  | { status: 'stalled'; message: string };

export interface MasterOptions {
  write_ab?: boolean | null;
  overwrite?: boolean | null;
  normalize?: boolean;
  automation?: unknown;
}

export interface RenderOptions {
  write_ab?: boolean | null;
  bit_depth?: number | null;
  normalize?: boolean;
  automation?: unknown;
}

export interface PreviewOptions {
  normalize?: boolean;
  automation?: unknown;
  /** The whole mix's `measure` result: the window is then previewed as a stretch of its render. */
  measurements?: Record<string, unknown> | null;
}

/** A `measure` result as the engine takes it back: without its `level_change_suggestions`, and
 *  without its 100 ms series unless `series` (a preview reads it; a render does not, and a long
 *  mix's series would take more of the render's memory than the render itself). The caller's
 *  object is left as it was. */
function measurementsToSend(
  measurements: Record<string, unknown> | null | undefined,
  series: boolean,
): Record<string, unknown> | null {
  if (!measurements) return null;
  const sent = { ...measurements };
  delete sent.level_change_suggestions;
  if (!series) delete sent.short_term;
  return sent;
}

export interface CleanupOptions {
  output_dir?: string;
  overwrite?: boolean;
  bit_depth?: number;
}

export interface ExportOptions {
  mp3BitRate?: number | null;
  bitDepth?: number | null;
  flacCompressionLevel?: number | null;
  dither?: boolean | null;
}

interface PendingRequest {
  resolve: (data: EngineData) => void;
  reject: (error: EngineError) => void;
  onProgress?: ProgressFn;
}

type SidecarEvent = Record<string, unknown> & { event?: unknown };

/** Copies `key` from `from` into `to` when `from` holds it (absent stays absent, never null). */
function copyIfHeld(to: Record<string, unknown>, from: object | undefined, key: string): void {
  if (from && Object.prototype.hasOwnProperty.call(from, key)) {
    to[key] = (from as Record<string, unknown>)[key];
  }
}

/** Container kind of a file extension or an export format, for choosing copy against encode. */
export function containerKind(extOrFormat: string): 'riff' | 'form' | 'mp3' | 'flac' {
  const e = extOrFormat.toLowerCase();
  if (e === 'aif' || e === 'aifc' || e === 'aiff') return 'form';
  if (e === 'mp3') return 'mp3';
  if (e === 'flac') return 'flac';
  return 'riff';
}

/** The text after the last "." of a path, or the whole text when it has none. */
function extensionOf(path: string): string {
  const dot = path.lastIndexOf('.');
  return dot < 0 ? path : path.slice(dot + 1);
}

export class EngineClient {
  private readonly pending = new Map<string, PendingRequest>();
  private crashSlot: ((message: string) => void) | null = null;
  private readySlot: ((version: string) => void) | null = null;
  private stallSlot: ((message: string) => void) | null = null;
  private bootPhaseSlot: ((phase: string) => void) | null = null;

  /** Use createEngineClient: it subscribes before handing the client out. */
  constructor(private readonly nextId: () => string = newUuid) {}

  /** How many requests are in flight (for tests and diagnostics). */
  get pendingCount(): number {
    return this.pending.size;
  }

  onCrash(fn: (message: string) => void): void {
    this.crashSlot = fn;
  }
  onReady(fn: (version: string) => void): void {
    this.readySlot = fn;
  }
  onStall(fn: (message: string) => void): void {
    this.stallSlot = fn;
  }
  onBootPhase(fn: (phase: string) => void): void {
    this.bootPhaseSlot = fn;
  }

  /** Sends one request line and settles with the result's `data` or an EngineError. */
  request(cmd: string, args: Record<string, unknown> | undefined, onProgress?: ProgressFn): Promise<EngineData> {
    const id = this.nextId();
    const line: Record<string, unknown> = { id, cmd };
    if (args !== undefined) line.args = args;
    const payload = JSON.stringify(line);
    return new Promise<EngineData>((resolve, reject) => {
      // Registered before the send, so that no answer can arrive ahead of its entry.
      this.pending.set(id, { resolve, reject, onProgress });
      invoke('send_command', { payload }).catch((e: unknown) => {
        if (!this.pending.delete(id)) return;
        reject(new EngineError('CRASHED', errorMessage(e)));
      });
    });
  }

  /** Handles one payload of "sidecar://event". */
  dispatch(payload: unknown): void {
    if (!payload || typeof payload !== 'object') return;
    const ev = payload as SidecarEvent;
    const kind = ev.event;
    if (kind === 'ready') {
      this.readySlot?.(String(ev.version ?? ''));
      return;
    }
    if (kind === 'sidecar_stalled') {
      this.stallSlot?.(String(ev.message ?? ''));
      return;
    }
    if (kind === 'boot_phase') {
      this.bootPhaseSlot?.(String(ev.phase ?? ''));
      return;
    }
    if (kind === 'sidecar_crashed') {
      const message = String(ev.message ?? '');
      this.crashSlot?.(message);
      const inFlight = [...this.pending.values()];
      this.pending.clear();
      for (const p of inFlight) p.reject(new EngineError('CRASHED', message));
      return;
    }
    if (!Object.prototype.hasOwnProperty.call(ev, 'id')) return;
    const id = String(ev.id);
    const entry = this.pending.get(id);
    if (!entry) return;
    if (kind === 'progress') {
      const detail = typeof ev.detail === 'string' ? ev.detail : undefined;
      entry.onProgress?.(String(ev.stage ?? ''), detail);
    } else if (kind === 'result') {
      this.pending.delete(id);
      entry.resolve((ev.data ?? {}) as EngineData);
    } else if (kind === 'error') {
      this.pending.delete(id);
      entry.reject(new EngineError(String(ev.code ?? ''), String(ev.message ?? '')));
    }
  }

  // ---- engine commands ----

  /** `target_lufs` is sent only when the caller passed a target: a number, or null sent as null. */
  analyze(
    path: string,
    mode?: string | null,
    style?: string | null,
    targetLufs?: number | null,
    onProgress?: ProgressFn,
  ): Promise<EngineData> {
    const args: Record<string, unknown> = { path, mode: mode ?? 'digital', style: style ?? 'neutral' };
    if (targetLufs !== undefined) args.target_lufs = targetLufs;
    return this.request('analyze', args, onProgress);
  }

  master(
    path: string,
    report: unknown,
    targetLufs: number | null,
    options: MasterOptions = {},
    onProgress?: ProgressFn,
  ): Promise<EngineData> {
    const args: Record<string, unknown> = {
      path,
      report,
      target_lufs: targetLufs,
      write_ab: options?.write_ab ?? false,
      overwrite: options?.overwrite ?? false,
    };
    copyIfHeld(args, options, 'normalize');
    copyIfHeld(args, options, 'automation');
    return this.request('master', args, onProgress);
  }

  measure(path: string, onProgress?: ProgressFn): Promise<EngineData> {
    return this.request('measure', { path }, onProgress);
  }

  /** The measurements go out without their `level_change_suggestions` and 100 ms series; the
   *  caller's object is left as it was. */
  render(
    path: string,
    report: unknown,
    outputDir: string | null,
    measurements: Record<string, unknown> | null | undefined,
    options: RenderOptions = {},
    onProgress?: ProgressFn,
  ): Promise<EngineData> {
    const args: Record<string, unknown> = {
      path,
      report,
      output_dir: outputDir,
      measurements: measurementsToSend(measurements, false),
      write_ab: options?.write_ab ?? false,
      bit_depth: options?.bit_depth ?? 24,
    };
    copyIfHeld(args, options, 'normalize');
    copyIfHeld(args, options, 'automation');
    return this.request('render', args, onProgress);
  }

  preview(
    path: string,
    startFrame: number,
    frames: number,
    report: unknown,
    options: PreviewOptions = {},
    onProgress?: ProgressFn,
  ): Promise<EngineData> {
    const args: Record<string, unknown> = { path, start_frame: startFrame, frames, report };
    copyIfHeld(args, options, 'normalize');
    copyIfHeld(args, options, 'automation');
    if (options.measurements) args.measurements = measurementsToSend(options.measurements, true);
    return this.request('preview', args, onProgress);
  }

  cleanup(path: string, options: CleanupOptions = {}, onProgress?: ProgressFn): Promise<EngineData> {
    const args: Record<string, unknown> = { path };
    copyIfHeld(args, options, 'output_dir');
    copyIfHeld(args, options, 'overwrite');
    copyIfHeld(args, options, 'bit_depth');
    return this.request('cleanup', args, onProgress);
  }

  probeDuration(path: string): Promise<EngineData> {
    return this.request('probe_duration', { path });
  }

  // ---- backend commands that belong with engine work (reject with the backend's text) ----

  bootStatus(): Promise<BootStatus> {
    return invoke<BootStatus>('get_boot_status');
  }

  getTempDir(): Promise<string> {
    return invoke<string>('get_temp_dir');
  }

  async deleteFile(path: string): Promise<void> {
    await invoke('delete_file', { path });
  }

  async cancel(): Promise<void> {
    await invoke('cancel_active_job');
  }

  /** Writes the master held in memory to `path`; mp3 and flac go through a temporary float WAV
   *  and the engine's encoder (the temporary file is left in place). Resolves with the path. */
  async exportMastered(
    path: string,
    bitDepth: number = 24,
    format: string = 'wav',
    options: ExportOptions = {},
    onProgress?: ProgressFn,
  ): Promise<string> {
    if (format === 'mp3' || format === 'flac') {
      const src = await invoke<string>('export_mastered_temp_wav');
      const args: Record<string, unknown> =
        format === 'mp3'
          ? { src, dst: path, format, bitrate_kbps: options?.mp3BitRate ?? 320 }
          : {
              src,
              dst: path,
              format,
              bit_depth: bitDepth,
              compression_level: options?.flacCompressionLevel ?? 5,
              dither: options?.dither ?? true,
            };
      await this.request('encode', args, onProgress);
      return path;
    }
    return invoke<string>('export_mastered', { path, bitDepth, format, dither: options?.dither ?? true });
  }

  /**
   * Converts or copies a file already on disk to `dst` in `format`; resolves with dst. A WAV or
   * AIFF target is a byte copy only when the source's header shows the chosen bit depth already
   * (the masters the engine writes are 32-bit float, the user's default is 24 bits); a source
   * whose header cannot be read is encoded.
   */
  async encodeDisk(
    src: string,
    dst: string,
    format: string,
    options: ExportOptions = {},
    onProgress?: ProgressFn,
  ): Promise<string> {
    if (
      containerKind(extensionOf(src)) === containerKind(format) &&
      (await this.copyKeepsDepth(src, format, options))
    ) {
      await this.request('copy_audio', { src, dst }, onProgress);
      return dst;
    }
    const args: Record<string, unknown> = { src, dst, format };
    if (format === 'mp3') {
      args.bitrate_kbps = options?.mp3BitRate ?? 320;
    } else if (format === 'flac') {
      args.bit_depth = options?.bitDepth ?? 24;
      args.compression_level = options?.flacCompressionLevel ?? 5;
      args.dither = options?.dither ?? true;
    } else {
      args.bit_depth = options?.bitDepth ?? 24;
      args.dither = options?.dither ?? true;
    }
    await this.request('encode', args, onProgress);
    return dst;
  }

  /** Whether a copy of `src` already is a `format` file at the chosen depth (MP3 and FLAC have none to check). */
  private async copyKeepsDepth(src: string, format: string, options: ExportOptions): Promise<boolean> {
    const kind = containerKind(format);
    if (kind !== 'riff' && kind !== 'form') return true;
    return sameSampleFormat(await fileSampleFormat(src), exportSampleFormat(options?.bitDepth ?? 24));
  }
}

/** Subscribes to "sidecar://event", waits until the subscription stands, then hands out the client. */
export async function createEngineClient(idGenerator: () => string = newUuid): Promise<EngineClient> {
  const client = new EngineClient(idGenerator);
  await listen<unknown>(SIDECAR_EVENT, (payload) => client.dispatch(payload));
  return client;
}
