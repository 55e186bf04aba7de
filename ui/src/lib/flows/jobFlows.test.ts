import { describe, expect, it, vi } from 'vitest';
import { EngineError } from '../engine/errors';
import { type FlowDeps, type FlowEngine, type FlowScreen, analysisRoute, createJobFlows } from './jobFlows';

type Json = Record<string, unknown>;

function harness(opts: { snapshot?: Json; exists?: string[]; audioStateError?: string } = {}) {
  let screen: FlowScreen = { screen: 'dashboard' };
  const screens: FlowScreen[] = [];
  let history: Json[] = [];
  let currentId: string | null = null;
  const client = {
    analyze: vi.fn(),
    measure: vi.fn(),
    master: vi.fn(),
    render: vi.fn(),
    getTempDir: vi.fn(async () => '/tmp'),
  };
  const settings = {
    defaultTargetLufs: -12,
    destination: 'gentle' as string | null,
    normalize: undefined as boolean | undefined,
    bitDepth: 16,
  };
  const exists = new Set(opts.exists ?? []);
  let uuid = 0;
  const deps: FlowDeps = {
    client: () => client as unknown as FlowEngine,
    screen: () => screen,
    setScreen: (s) => {
      screen = s;
      screens.push(s);
    },
    settings: () => settings,
    analysisStyleFor: (d) => (d === 'gentle' ? 'gentle' : 'neutral'),
    addRecord: (r) => (history = [r, ...history]),
    setRecordRenderId: (id, renderId) =>
      (history = history.map((r) => (r.id === id ? { ...r, render_id: renderId } : r))),
    setRecordArtifactPath: (id, p) => (history = history.map((r) => (r.id === id ? { ...r, artifactPath: p } : r))),
    setHistory: (list) => void (history = list),
    currentRecordId: () => currentId,
    setCurrentRecordId: (id) => void (currentId = id),
    getAudioState: vi.fn(async () => {
      if (opts.audioStateError) throw opts.audioStateError;
      return opts.snapshot ?? { render_id: 0, artifact_path: null };
    }),
    resolveReadableFile: async (artifact, fallback) => {
      if (artifact && exists.has(artifact)) return { readPath: artifact, viewOnly: false };
      if (fallback && exists.has(fallback)) return { readPath: fallback, viewOnly: false };
      return { readPath: null, viewOnly: true };
    },
    styleFor: () => 'neutral',
    formatDuration: (s) => `d${s}`,
    newUuid: () => `id-${++uuid}`,
    now: () => new Date('2026-01-02T03:04:05.678Z'),
  };
  return {
    flows: createJobFlows(deps),
    client,
    settings,
    get screen() {
      return screen;
    },
    set screen(s: FlowScreen) {
      screen = s;
    },
    screens,
    get history() {
      return history;
    },
    get currentId() {
      return currentId;
    },
  };
}

const report = (extra: Json = {}): Json => ({
  file: 'a.wav',
  lufs: -14,
  mode: 'vinyl',
  duration_seconds: 65,
  requires_streaming: false,
  proposed: { target_lufs: -9, ceiling: -0.2, saturation_drive: 0.1 },
  ...extra,
});

describe('route', () => {
  it.each([
    [{ requires_streaming: false, duration_seconds: 7200 }, 'short'],
    [{ requires_streaming: true, duration_seconds: 30 }, 'long'],
    [{}, 'short'],
  ])('%j takes the %s route', (r, want) => expect(analysisRoute(r)).toBe(want));
});

describe('startAnalysis', () => {
  it('analyses with the destination style and target and opens the review', async () => {
    const h = harness();
    h.client.analyze.mockImplementation(async (_p, _m, _s, _t, onProgress) => {
      onProgress('spectrum', 'detail');
      return report();
    });
    await h.flows.startAnalysis('/m/a.wav', 'vinyl');
    expect(h.client.analyze).toHaveBeenCalledWith('/m/a.wav', 'vinyl', 'gentle', -12, expect.any(Function));
    expect(h.screens[0]).toEqual({ screen: 'analyzing', path: '/m/a.wav', stage: 'starting' });
    expect(h.screens[1]).toEqual({ screen: 'analyzing', path: '/m/a.wav', stage: 'spectrum' });
    expect(h.screen).toEqual({ screen: 'analyzed', path: '/m/a.wav', report: report(), targetLufs: -12 });
  });

  it('measures a long mix and opens the draft review', async () => {
    const h = harness();
    h.client.analyze.mockResolvedValue(report({ requires_streaming: true }));
    h.client.measure.mockResolvedValue({ integrated_lufs: -10 });
    await h.flows.startAnalysis('/m/a.wav');
    expect(h.screens[1]).toEqual({ screen: 'analyzing', path: '/m/a.wav', stage: 'measuring' });
    expect(h.screen).toMatchObject({
      screen: 'review_draft',
      inPath: '/m/a.wav',
      measurement: { integrated_lufs: -10 },
    });
  });

  it('ignores progress once the screen changed, and a cancel shows no error', async () => {
    const h = harness();
    h.client.analyze.mockImplementation(async (_p, _m, _s, _t, onProgress) => {
      h.screen = { screen: 'dashboard' };
      onProgress('late');
      throw { code: 'CRASHED', message: 'cancelled' };
    });
    await h.flows.startAnalysis('/m/a.wav');
    expect(h.screen).toEqual({ screen: 'dashboard' });
  });

  it('turns an engine error into the error screen with code and message', async () => {
    const h = harness();
    h.client.analyze.mockRejectedValue(new EngineError('CRASHED', 'engine exited'));
    await h.flows.startAnalysis('/m/a.wav');
    expect(h.screen).toEqual({
      screen: 'error',
      message: 'The audio engine crashed. Restart the app.',
      details: 'CRASHED: engine exited',
    });
  });
});

describe('startMaster', () => {
  it.each([
    [-13, -1],
    [-12.5, -0.5],
  ])('sends the master chain for target %s with ceiling %s and records the run', async (target, ceiling) => {
    const h = harness({ snapshot: { render_id: 7, artifact_path: '/art/7.wav' } });
    h.screen = { screen: 'analyzed', path: '/m/a.wav', report: report(), targetLufs: target };
    h.client.master.mockResolvedValue({
      file: 'a.wav',
      output_path: '/out/a.wav',
      original_lufs: null,
      mastered_lufs: null,
    });
    await h.flows.startMaster();
    const [path, sent, t, options] = h.client.master.mock.calls[0];
    expect([path, t, options]).toEqual(['/m/a.wav', target, { normalize: true }]);
    expect(sent.proposed).toEqual({ target_lufs: target, ceiling, saturation_drive: 0.1 });
    expect(h.history).toHaveLength(1);
    expect(h.history[0]).toMatchObject({
      id: 'id-1',
      file: 'a.wav',
      date: '2026-01-02T03:04:05.678Z',
      originalLufs: -14,
      masteredLufs: -9,
      mode: 'vinyl',
      destination: 'gentle',
      duration: 'd65',
      outPath: '',
      inPath: '/m/a.wav',
      render_id: 7,
      artifactPath: '/art/7.wav',
    });
    // The stored and shown report keeps its own target and ceiling.
    expect((h.history[0].report as Json).proposed).toEqual(report().proposed);
    expect(h.history[0]).not.toHaveProperty('streaming');
    expect(h.currentId).toBe('id-1');
    expect(h.screen).toEqual({
      screen: 'mastered',
      inPath: '/m/a.wav',
      result: { file: 'a.wav', output_path: '/out/a.wav', original_lufs: null, mastered_lufs: null },
      report: report(),
      render_id: 7,
      outPath: '/out/a.wav',
      readPath: '/art/7.wav',
    });
  });

  it('falls back to the output path when the backend has no render record', async () => {
    const h = harness();
    h.screen = { screen: 'analyzed', path: '/m/a.wav', report: report(), targetLufs: -12 };
    h.client.master.mockResolvedValue({
      file: 'a.wav',
      output_path: '/out/a.wav',
      original_lufs: -13,
      mastered_lufs: -8,
    });
    await h.flows.startMaster();
    expect(h.history[0]).not.toHaveProperty('render_id');
    expect(h.history[0]).not.toHaveProperty('artifactPath');
    expect(h.history[0]).toMatchObject({ originalLufs: -13, masteredLufs: -8 });
    expect(h.screen).toMatchObject({ readPath: '/out/a.wav', render_id: 0 });
  });

  it('copies stage and detail into the mastering screen', async () => {
    const h = harness();
    h.screen = { screen: 'analyzed', path: '/m/a.wav', report: report(), targetLufs: -12 };
    h.client.master.mockImplementation(async (_p, _r, _t, _o, onProgress) => {
      onProgress('eq', 'band 1');
      onProgress('limiting');
      throw { code: 'MASTER_FAILED', message: 'boom' };
    });
    await h.flows.startMaster();
    expect(h.screens[1]).toMatchObject({ screen: 'mastering', stage: 'eq', stageDetail: 'band 1' });
    expect(h.screens[2]).toMatchObject({ stage: 'limiting', stageDetail: null });
    expect(h.screen).toEqual({ screen: 'error', message: 'Mastering failed.', details: 'MASTER_FAILED: boom' });
  });

  it('shows "Unknown error" when get_audio_state rejects with a plain text, after recording the run', async () => {
    const h = harness({ audioStateError: 'state lock poisoned' });
    h.screen = { screen: 'analyzed', path: '/m/a.wav', report: report(), targetLufs: -12 };
    h.client.master.mockResolvedValue({ file: 'a.wav' });
    await h.flows.startMaster();
    expect(h.history).toHaveLength(1);
    expect(h.screen).toEqual({ screen: 'error', message: 'Unknown error', details: 'state lock poisoned' });
  });

  it('does nothing outside the analyzed screen', async () => {
    const h = harness();
    await h.flows.startMaster();
    expect(h.client.master).not.toHaveBeenCalled();
  });
});

describe('startRender', () => {
  it('renders to the temporary folder with the settings and records a streaming run', async () => {
    const h = harness({ snapshot: { render_id: 3, artifact_path: '' } });
    const automation = { points: [{ time_seconds: 60, gain_db: 1 }], ramp_seconds: 8, max_gain_db: 2 };
    h.screen = {
      screen: 'review_draft',
      inPath: '/m/long.wav',
      report: report({ requires_streaming: true }),
      measurement: {},
    };
    h.client.render.mockResolvedValue({
      file: 'long.wav',
      output_path: '/tmp/long_master.wav',
      mastered_lufs: -10,
      original_lufs: -15,
    });
    await h.flows.startRender({ integrated_lufs: -15 }, automation);
    const [path, , dir, measurements, options] = h.client.render.mock.calls[0];
    expect([path, dir, measurements]).toEqual(['/m/long.wav', '/tmp', { integrated_lufs: -15 }]);
    expect(options).toEqual({ write_ab: true, bit_depth: 16, normalize: true, automation });
    expect(h.history[0]).toMatchObject({ streaming: true, automation, render_id: 3 });
    expect(h.history[0]).not.toHaveProperty('artifactPath');
    expect(h.screen).toMatchObject({
      screen: 'mastered',
      streaming: true,
      automation,
      render_id: 3,
      outPath: '/tmp/long_master.wav',
      readPath: '/tmp/long_master.wav',
    });
  });
});

describe('history', () => {
  const record = (extra: Json = {}): Json => ({
    id: 'r1',
    inPath: '/m/a.wav',
    outPath: '/exp/a.flac',
    artifactPath: '/art/1.wav',
    report: report(),
    result: { file: 'a.wav', output_path: '/out/a.wav' },
    mode: 'vinyl',
    render_id: 4,
    ...extra,
  });

  it('ignores a record without report or result', async () => {
    const h = harness();
    await h.flows.openFromHistory({ id: 'x', result: {} });
    expect(h.screens).toHaveLength(0);
  });

  it('opens with the export when the artifact is gone, view-only when both are', async () => {
    const h = harness({ exists: ['/exp/a.flac'] });
    await h.flows.openFromHistory(record());
    expect(h.currentId).toBe('r1');
    expect(h.screen).toMatchObject({
      screen: 'mastered',
      fromHistory: true,
      readPath: '/exp/a.flac',
      viewOnly: false,
      outPath: '/exp/a.flac',
      streaming: false,
      render_id: 4,
    });
    const g = harness();
    await g.flows.openFromHistory(record());
    expect(g.screen).toMatchObject({ readPath: null, viewOnly: true });
  });

  it('treats a result with streaming_render as streaming and uses its output path', async () => {
    const h = harness({ exists: ['/art/1.wav'] });
    await h.flows.openFromHistory(
      record({ outPath: '', result: { file: 'a.wav', output_path: '/out/a.wav', streaming_render: true } }),
    );
    expect(h.screen).toMatchObject({ streaming: true, outPath: '/out/a.wav', readPath: '/art/1.wav' });
  });

  it.each([
    ['vinyl', 'vinyl'],
    ['', undefined],
    ['auto', undefined],
  ])('re-masters a record of mode %j in mode %s', async (mode, want) => {
    const h = harness();
    h.client.analyze.mockResolvedValue(report());
    await h.flows.remaster(record({ mode }));
    expect(h.client.analyze.mock.calls[0][1]).toBe(want);
  });
});
