// The operations through which the main page runs engine work: analyse (with the
// measuring step of long mixes), master, render, record each finished run in the
// history, reopen a history record, re-master, and turn a failure into the error screen.
// The flows hold no state of their own: everything lives in the page, reached through
// the dependencies below. A flow still waiting when the user leaves its screen finishes
// anyway when its request settles; only progress updates check the screen first.
import { chainForMaster } from '../chain/chainForMaster';
import type { Chain } from '../chain/chainTypes';
import type { EngineClient, ProgressFn } from '../engine/engineClient';
import { engineErrorText, errorMessage, isCancelled } from '../engine/errors';

type Json = Record<string, unknown>;

/** The screen records these flows build (the page's screen state, by its `screen` tag). */
export type FlowScreen = { screen: string } & Json;

/** What the flows use of the engine client. */
export type FlowEngine = Pick<EngineClient, 'analyze' | 'measure' | 'master' | 'render' | 'getTempDir'>;

/** What the flows read of the settings. */
export interface FlowSettings {
  defaultTargetLufs: number;
  destination: string | null;
  normalize?: boolean;
  bitDepth?: number;
}

export interface AudioStateSnapshot {
  render_id?: number;
  artifact_path?: string | null;
}

export interface FlowDeps {
  client(): FlowEngine | null;
  screen(): FlowScreen;
  setScreen(next: FlowScreen): void;
  settings(): FlowSettings;
  /** The analyze style of a destination ("gentle" for gentle, else "neutral"). */
  analysisStyleFor(destination: string | null): string;
  addRecord(record: Json): Json[];
  setRecordRenderId(id: string, renderId: number): Json[];
  setRecordArtifactPath(id: string, path: string | null): Json[];
  setHistory(list: Json[]): void;
  currentRecordId(): string | null;
  setCurrentRecordId(id: string | null): void;
  /** The backend's `get_audio_state`. */
  getAudioState(): Promise<AudioStateSnapshot>;
  resolveReadableFile(
    artifactPath: string | null,
    fallbackPath: string | null,
  ): Promise<{ readPath: string | null; viewOnly: boolean }>;
  /** The style rule of the history store, from the gain and the proposed saturation drive. */
  styleFor(originalLufs: number | null, masteredLufs: number | null, saturationDrive: number): string;
  /** The history store's duration form (mm:ss or hh:mm:ss). */
  formatDuration(seconds: number): string;
  newUuid(): string;
  now(): Date;
}

/** Long route when the engine said the file must be processed in streaming passes. */
export function analysisRoute(report: Json): 'long' | 'short' {
  return report.requires_streaming === true ? 'long' : 'short';
}

function num(v: unknown): number | undefined {
  return typeof v === 'number' && Number.isFinite(v) ? v : undefined;
}

function text(v: unknown): string {
  return typeof v === 'string' ? v : '';
}

/**
 * The error screen for a failed request: the code's user text, and the code with the message
 * as details. A rejection without a code (a backend command's plain text) shows
 * "Unknown error" with that text as details.
 */
export function engineErrorScreen(error: unknown): FlowScreen {
  if (error && typeof error === 'object' && typeof (error as { code?: unknown }).code === 'string') {
    const code = (error as { code: string }).code;
    return { screen: 'error', message: engineErrorText(code), details: `${code}: ${errorMessage(error)}` };
  }
  return { screen: 'error', message: 'Unknown error', details: errorMessage(error) };
}

export interface JobFlows {
  startAnalysis(path: string, mode?: string | null): Promise<void>;
  startMaster(): Promise<void>;
  startRender(measurements: Json | null, automation: Json | null): Promise<void>;
  openFromHistory(record: Json): Promise<void>;
  remaster(record: Json): Promise<void>;
  showEngineError(error: unknown): void;
}

export function createJobFlows(deps: FlowDeps): JobFlows {
  const showEngineError = (error: unknown) => deps.setScreen(engineErrorScreen(error));

  const fail = (e: unknown) => {
    if (!isCancelled(e)) showEngineError(e);
  };

  /** Progress copies the stage into the screen only while that screen is still shown. */
  const progressFor =
    (screenName: string, withDetail: boolean): ProgressFn =>
    (stage, detail) => {
      const s = deps.screen();
      if (s.screen !== screenName) return;
      deps.setScreen(withDetail ? { ...s, stage, stageDetail: detail ?? null } : { ...s, stage });
    };

  const normalizeSetting = () => deps.settings().normalize ?? true;

  function historyRecord(inPath: string, report: Json, result: Json, extra: Json): Json {
    const proposed = (report.proposed ?? {}) as Json;
    // A source with no measurable loudness has none to store: null, which every view shows as "--".
    const originalLufs = num(result.original_lufs) ?? num(report.lufs) ?? null;
    const masteredLufs = num(result.mastered_lufs) ?? -9;
    return {
      id: deps.newUuid(),
      file: result.file,
      date: deps.now().toISOString(),
      originalLufs,
      masteredLufs,
      style: deps.styleFor(originalLufs, masteredLufs, num(proposed.saturation_drive) ?? 0),
      mode: text(report.mode) || 'digital',
      destination: deps.settings().destination,
      duration: deps.formatDuration(num(report.duration_seconds) ?? 0),
      outPath: '',
      inPath,
      report,
      result,
      ...extra,
    };
  }

  /** Steps 4 and 5 of a finished run: the history record, then the backend's render record. */
  async function recordRun(record: Json): Promise<AudioStateSnapshot> {
    // A full store is handled inside addRecord (it trims or gives up and still returns the list).
    const list = deps.addRecord(record);
    deps.setHistory(list);
    const first = list[0];
    deps.setCurrentRecordId(first && typeof first.id === 'string' ? first.id : null);
    const snap = await deps.getAudioState();
    const id = deps.currentRecordId();
    if (id) {
      const renderId = num(snap.render_id) ?? 0;
      if (renderId !== 0) deps.setHistory(deps.setRecordRenderId(id, renderId));
      if (typeof snap.artifact_path === 'string' && snap.artifact_path !== '') {
        deps.setHistory(deps.setRecordArtifactPath(id, snap.artifact_path));
      }
    }
    return snap;
  }

  function readPathOf(snap: AudioStateSnapshot, result: Json): string | null {
    if (typeof snap.artifact_path === 'string' && snap.artifact_path !== '') return snap.artifact_path;
    const out = result.output_path;
    return typeof out === 'string' && out !== '' ? out : null;
  }

  async function startAnalysis(path: string, mode?: string | null): Promise<void> {
    const client = deps.client();
    if (!client) return;
    deps.setScreen({ screen: 'analyzing', path, stage: 'starting' });
    const settings = deps.settings();
    try {
      const report = await client.analyze(
        path,
        mode ?? undefined,
        deps.analysisStyleFor(settings.destination),
        settings.defaultTargetLufs,
        progressFor('analyzing', false),
      );
      if (analysisRoute(report) === 'short') {
        deps.setScreen({ screen: 'analyzed', path, report, targetLufs: deps.settings().defaultTargetLufs });
        return;
      }
      deps.setScreen({ screen: 'analyzing', path, stage: 'measuring' });
      const measurement = await client.measure(path, progressFor('analyzing', false));
      deps.setScreen({ screen: 'review_draft', inPath: path, report, measurement });
    } catch (e) {
      fail(e);
    }
  }

  async function startMaster(): Promise<void> {
    const client = deps.client();
    const s = deps.screen();
    if (!client || s.screen !== 'analyzed') return;
    const path = s.path as string;
    const report = s.report as Json;
    const targetLufs = s.targetLufs as number;
    deps.setScreen({ screen: 'mastering', path, stage: 'starting', streaming: false });
    try {
      const sent = { ...report, proposed: chainForMaster((report.proposed ?? {}) as Chain, targetLufs) };
      const result = await client.master(
        path,
        sent,
        targetLufs,
        { normalize: normalizeSetting() },
        progressFor('mastering', true),
      );
      const snap = await recordRun(historyRecord(path, report, result, {}));
      deps.setScreen({
        screen: 'mastered',
        inPath: path,
        result,
        report,
        render_id: num(snap.render_id) ?? 0,
        outPath: result.output_path,
        readPath: readPathOf(snap, result),
      });
    } catch (e) {
      fail(e);
    }
  }

  async function startRender(measurements: Json | null, automation: Json | null): Promise<void> {
    const client = deps.client();
    const s = deps.screen();
    if (!client || s.screen !== 'review_draft') return;
    const inPath = s.inPath as string;
    const report = s.report as Json;
    deps.setScreen({ screen: 'mastering', path: inPath, stage: 'starting', streaming: true });
    try {
      const tempDir = await client.getTempDir();
      const settings = deps.settings();
      const result = await client.render(
        inPath,
        report,
        tempDir,
        measurements,
        {
          write_ab: true,
          bit_depth: settings.bitDepth,
          normalize: normalizeSetting(),
          automation,
        },
        progressFor('mastering', true),
      );
      const snap = await recordRun(historyRecord(inPath, report, result, { streaming: true, automation }));
      deps.setScreen({
        screen: 'mastered',
        inPath,
        result,
        report,
        streaming: true,
        outPath: result.output_path,
        automation,
        render_id: num(snap.render_id) ?? 0,
        readPath: readPathOf(snap, result),
      });
    } catch (e) {
      fail(e);
    }
  }

  async function openFromHistory(record: Json): Promise<void> {
    const result = record.result as Json | undefined;
    const report = record.report as Json | undefined;
    if (!report || !result || typeof report !== 'object' || typeof result !== 'object') return;
    const streaming = typeof record.streaming === 'boolean' ? record.streaming : result.streaming_render === true;
    const fallback = text(record.outPath) || text(result.output_path) || null;
    const artifact = text(record.artifactPath) || null;
    const { readPath, viewOnly } = await deps.resolveReadableFile(artifact, fallback);
    deps.setCurrentRecordId(typeof record.id === 'string' ? record.id : null);
    deps.setScreen({
      screen: 'mastered',
      inPath: record.inPath,
      result,
      report,
      fromHistory: true,
      outPath: streaming ? text(record.outPath) || text(result.output_path) : text(record.outPath),
      streaming,
      automation: record.automation ?? null,
      render_id: record.render_id,
      readPath,
      viewOnly,
    });
  }

  async function remaster(record: Json): Promise<void> {
    const mode = text(record.mode);
    await startAnalysis(text(record.inPath), mode === '' || mode === 'auto' ? undefined : mode);
  }

  return { startAnalysis, startMaster, startRender, openFromHistory, remaster, showEngineError };
}
