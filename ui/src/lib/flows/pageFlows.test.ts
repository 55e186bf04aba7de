import { describe, expect, it } from 'vitest';
import { type EngineClient, createEngineClient } from '../engine/engineClient';
import { FakeBridge } from '../engine/fakeBridge';
import { type HistoryRecord, loadHistory } from '../stores/history';
import { type AppSettings, DEFAULT_SETTINGS } from '../stores/settings';
import type { FlowScreen } from './jobFlows';
import { createPageFlows } from './pageFlows';

type Json = Record<string, unknown>;

/** A page with the real engine client over the stand-in bridge; the engine answers each request line. */
async function page(answer: (cmd: string, args: Json) => { data?: Json; error?: { code: string; message: string } }) {
  const fake = new FakeBridge().install();
  const lines: Json[] = [];
  fake.on('send_command', (args) => {
    const line = JSON.parse(args.payload as string) as Json;
    lines.push(line);
    const out = answer(line.cmd as string, (line.args ?? {}) as Json);
    queueMicrotask(() => {
      fake.emit('sidecar://event', { id: line.id, event: 'progress', stage: 'reading' });
      if (out.error) fake.emit('sidecar://event', { id: line.id, event: 'error', ...out.error });
      else fake.emit('sidecar://event', { id: line.id, event: 'result', data: out.data ?? {} });
    });
    return null;
  });
  const client: EngineClient = await createEngineClient();
  let screen: FlowScreen = { screen: 'dashboard' };
  let history: HistoryRecord[] = [];
  let current: string | null = null;
  const settings: AppSettings = { ...DEFAULT_SETTINGS, destination: 'club', defaultTargetLufs: -9 };
  const flows = createPageFlows({
    client: () => client,
    screen: () => screen,
    setScreen: (s) => void (screen = s),
    settings: () => settings,
    setHistory: (l) => void (history = l),
    currentRecordId: () => current,
    setCurrentRecordId: (id) => void (current = id),
  });
  return {
    fake,
    lines,
    flows,
    get screen() {
      return screen;
    },
    get history() {
      return history;
    },
    get current() {
      return current;
    },
  };
}

const report = {
  file: 'a.wav',
  lufs: -15,
  mode: 'digital',
  duration_seconds: 3725.5,
  requires_streaming: false,
  proposed: { target_lufs: -9, ceiling: -0.5, saturation_drive: 0.25 },
};

describe('page flows over the engine client', () => {
  it('analyses, masters with the master chain, stores the record and opens the result', async () => {
    const p = await page((cmd) => {
      if (cmd === 'analyze') return { data: report };
      if (cmd === 'master')
        return { data: { file: 'a.wav', output_path: '/out/a.wav', original_lufs: -15, mastered_lufs: -14 } };
      return { error: { code: 'BAD_REQUEST', message: cmd } };
    });
    p.fake.on('get_audio_state', { render_id: 2, artifact_path: '/art/2.wav', source_tag: 'buffer' });
    await p.flows.startAnalysis('/m/a.wav', null);
    expect(p.lines[0]).toMatchObject({
      cmd: 'analyze',
      args: { path: '/m/a.wav', mode: 'digital', style: 'neutral', target_lufs: -9 },
    });
    expect(p.screen).toMatchObject({ screen: 'analyzed', targetLufs: -9 });

    await p.flows.startMaster();
    expect(p.lines[1]).toMatchObject({
      cmd: 'master',
      args: { path: '/m/a.wav', target_lufs: -9, write_ab: false, overwrite: false, normalize: true },
    });
    expect((p.lines[1].args as Json).report).toMatchObject({ proposed: { target_lufs: -9, ceiling: -0.5 } });
    const stored = loadHistory();
    expect(stored).toHaveLength(1);
    expect(stored[0]).toMatchObject({
      file: 'a.wav',
      style: 'aggressive',
      destination: 'club',
      duration: '01:02:06',
      render_id: 2,
      artifactPath: '/art/2.wav',
    });
    expect(p.history[0].id).toBe(p.current);
    expect(p.screen).toMatchObject({ screen: 'mastered', readPath: '/art/2.wav', render_id: 2, outPath: '/out/a.wav' });
  });

  it('ends on the error screen with the code text for an engine error', async () => {
    const p = await page(() => ({ error: { code: 'UNREADABLE', message: 'bad header' } }));
    await p.flows.startAnalysis('/m/a.wav');
    expect(p.screen).toEqual({
      screen: 'error',
      message: "Can't read this file. Try a different WAV.",
      details: 'UNREADABLE: bad header',
    });
  });

  it('ends silently after a cancel', async () => {
    const p = await page(() => ({}));
    p.fake.on('send_command', () => {
      queueMicrotask(() => p.fake.emit('sidecar://event', { event: 'sidecar_crashed', message: 'cancelled' }));
      return null;
    });
    await p.flows.startAnalysis('/m/a.wav');
    expect(p.screen).toEqual({ screen: 'analyzing', path: '/m/a.wav', stage: 'starting' });
  });

  it('opens a history record whose artifact is gone with its export', async () => {
    const p = await page(() => ({}));
    p.fake.on('path_exists', (a) => a.path === '/exp/a.flac');
    await p.flows.openFromHistory({
      id: 'r9',
      inPath: '/m/a.wav',
      outPath: '/exp/a.flac',
      artifactPath: '/art/9.wav',
      report,
      result: { file: 'a.wav' },
    });
    expect(p.current).toBe('r9');
    expect(p.screen).toMatchObject({ screen: 'mastered', fromHistory: true, readPath: '/exp/a.flac', viewOnly: false });
  });
});
