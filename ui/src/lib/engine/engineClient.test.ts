import { rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { createEngineClient, containerKind, type EngineClient } from './engineClient';
import { EngineError, engineErrorText, errorMessage } from './errors';
import { FakeBridge } from './fakeBridge';
import { fileReader, fixtureDir, soxTone } from './soxFixture';
import { uuidFromBytes, newUuid } from './uuid';

const EVENT = 'sidecar://event';

/** A client over a fake bridge whose send_command records the parsed request lines. */
async function setup(): Promise<{ fake: FakeBridge; client: EngineClient; lines: Record<string, unknown>[] }> {
  const fake = new FakeBridge().install();
  const lines: Record<string, unknown>[] = [];
  fake.on('send_command', (args) => {
    lines.push(JSON.parse(args.payload as string));
    return null;
  });
  let n = 0;
  const client = await createEngineClient(() => `id-${++n}`);
  return { fake, client, lines };
}

const flush = () => new Promise((r) => setTimeout(r, 0));

describe('newUuid', () => {
  it('sets the version and variant bits and the 8-4-4-4-12 form', () => {
    const id = uuidFromBytes(new Uint8Array(16).fill(0xff));
    expect(id).toBe('ffffffff-ffff-4fff-bfff-ffffffffffff');
    expect(uuidFromBytes(new Uint8Array(16))).toBe('00000000-0000-4000-8000-000000000000');
    expect(newUuid()).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  });

  it('falls back to random bytes without the platform generator', () => {
    const saved = crypto.randomUUID;
    Object.defineProperty(crypto, 'randomUUID', { value: undefined, configurable: true });
    try {
      expect(newUuid()).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    } finally {
      Object.defineProperty(crypto, 'randomUUID', { value: saved, configurable: true });
    }
  });
});

describe('EngineClient request lines', () => {
  let t: Awaited<ReturnType<typeof setup>>;
  beforeEach(async () => {
    t = await setup();
  });

  it('subscribes before it is handed out', () => {
    expect(t.fake.listenerCount(EVENT)).toBe(1);
  });

  it.each([
    [
      'analyze without mode, style or target',
      (c: EngineClient) => c.analyze('/a.wav'),
      {
        path: '/a.wav',
        mode: 'digital',
        style: 'neutral',
      },
    ],
    [
      'analyze with a null target',
      (c: EngineClient) => c.analyze('/a.wav', 'vinyl', 'gentle', null),
      {
        path: '/a.wav',
        mode: 'vinyl',
        style: 'gentle',
        target_lufs: null,
      },
    ],
    [
      'analyze with a target',
      (c: EngineClient) => c.analyze('/a.wav', null, null, -14),
      {
        path: '/a.wav',
        mode: 'digital',
        style: 'neutral',
        target_lufs: -14,
      },
    ],
    [
      'master without options',
      (c: EngineClient) => c.master('/a.wav', { proposed: {} }, -14),
      {
        path: '/a.wav',
        report: { proposed: {} },
        target_lufs: -14,
        write_ab: false,
        overwrite: false,
      },
    ],
    [
      'master with options',
      (c: EngineClient) =>
        c.master('/a.wav', {}, null, { write_ab: false, overwrite: true, normalize: false, automation: null }),
      {
        path: '/a.wav',
        report: {},
        target_lufs: null,
        write_ab: false,
        overwrite: true,
        normalize: false,
        automation: null,
      },
    ],
    ['measure', (c: EngineClient) => c.measure('/m.wav'), { path: '/m.wav' }],
    [
      'render without measurements',
      (c: EngineClient) => c.render('/a.wav', {}, '/out', null),
      {
        path: '/a.wav',
        report: {},
        output_dir: '/out',
        measurements: null,
        write_ab: false,
        bit_depth: 24,
      },
    ],
    [
      'preview',
      (c: EngineClient) => c.preview('/a.wav', 0, 100, {}, { normalize: true }),
      {
        path: '/a.wav',
        start_frame: 0,
        frames: 100,
        report: {},
        normalize: true,
      },
    ],
    [
      'preview of a stretch of a measured mix',
      (c: EngineClient) =>
        c.preview(
          '/a.wav',
          0,
          100,
          {},
          { automation: null, measurements: { integrated_lufs: -14, level_change_suggestions: [] } },
        ),
      {
        path: '/a.wav',
        start_frame: 0,
        frames: 100,
        report: {},
        automation: null,
        measurements: { integrated_lufs: -14 },
      },
    ],
    [
      'cleanup with a bit depth only',
      (c: EngineClient) => c.cleanup('/v.wav', { bit_depth: 16 }),
      {
        path: '/v.wav',
        bit_depth: 16,
      },
    ],
    ['probe_duration', (c: EngineClient) => c.probeDuration('/a.wav'), { path: '/a.wav' }],
  ])('%s', async (_name, call, args) => {
    void call(t.client);
    await flush();
    expect(t.lines).toHaveLength(1);
    expect(t.lines[0].args).toEqual(args);
    expect(Object.keys(t.lines[0])).toEqual(['id', 'cmd', 'args']);
  });

  it('render drops the suggestions and the 100 ms series from a copy of the measurements', async () => {
    const m = {
      integrated_lufs: -9,
      level_change_suggestions: [{ time_seconds: 3 }],
      short_term: [[0.4, -20]],
    };
    void t.client.render('/a.wav', {}, '/o', m, { bit_depth: 16, write_ab: true, automation: { points: [] } });
    await flush();
    expect(t.lines[0].args).toEqual({
      path: '/a.wav',
      report: {},
      output_dir: '/o',
      measurements: { integrated_lufs: -9 },
      write_ab: true,
      bit_depth: 16,
      automation: { points: [] },
    });
    expect(m.level_change_suggestions).toHaveLength(1);
    expect(m.short_term).toHaveLength(1);
  });
});

describe('EngineClient event dispatch', () => {
  it('passes progress on, resolves results and rejects errors', async () => {
    const { fake, client } = await setup();
    const progress = vi.fn();
    const a = client.analyze('/a.wav', null, null, undefined, progress);
    const b = client.measure('/b.wav');
    await flush();
    fake.emit(EVENT, { id: 'id-1', event: 'progress', stage: 'reading', percent: 10 });
    fake.emit(EVENT, { id: 'id-1', event: 'progress', stage: 'proposing', detail: 'x' });
    fake.emit(EVENT, { id: 'id-1', event: 'heartbeat' });
    fake.emit(EVENT, { id: 'id-1', event: 'result', data: { lufs: -9 } });
    fake.emit(EVENT, { id: 'id-2', event: 'error', code: 'MEASURE_FAILED', message: 'no' });
    await expect(a).resolves.toEqual({ lufs: -9 });
    await expect(b).rejects.toEqual(new EngineError('MEASURE_FAILED', 'no'));
    expect(progress.mock.calls).toEqual([
      ['reading', undefined],
      ['proposing', 'x'],
    ]);
    expect(client.pendingCount).toBe(0);
  });

  it('a crash calls back once, then rejects every request in flight; late answers are ignored', async () => {
    const { fake, client } = await setup();
    const crash = vi.fn();
    client.onCrash(crash);
    const a = client.measure('/a');
    const b = client.measure('/b');
    await flush();
    fake.emit(EVENT, { event: 'sidecar_crashed', message: 'engine exited' });
    fake.emit(EVENT, { id: 'id-1', event: 'result', data: {} });
    expect(crash).toHaveBeenCalledTimes(1);
    expect(crash).toHaveBeenCalledWith('engine exited');
    for (const p of [a, b]) {
      const e = await p.catch((x: unknown) => x);
      expect(e).toBeInstanceOf(EngineError);
      expect(e).toMatchObject({ code: 'CRASHED', message: 'engine exited' });
    }
  });

  it('ready, stall and boot phase go to their slots; a stall leaves requests pending', async () => {
    const { fake, client } = await setup();
    const seen: string[] = [];
    client.onReady((v) => seen.push(`ready ${v}`));
    client.onStall((m) => seen.push(`stall ${m}`));
    client.onBootPhase((p) => seen.push(`phase ${p}`));
    const a = client.measure('/a');
    await flush();
    fake.emit(EVENT, { event: 'ready', version: '1.3.10' });
    fake.emit(EVENT, { event: 'sidecar_stalled', message: 'No activity for 90s' });
    fake.emit(EVENT, { event: 'boot_phase', phase: 'imports' });
    fake.emit(EVENT, { event: 'progress', stage: 'x' });
    fake.emit(EVENT, { id: 'nobody', event: 'result', data: {} });
    expect(seen).toEqual(['ready 1.3.10', 'stall No activity for 90s', 'phase imports']);
    expect(client.pendingCount).toBe(1);
    fake.emit(EVENT, { id: 'id-1', event: 'result', data: { ok: 1 } });
    await expect(a).resolves.toEqual({ ok: 1 });
  });

  it('a failed send rejects with CRASHED and leaves no entry', async () => {
    const fake = new FakeBridge().install();
    fake.fail('send_command', 'sidecar not ready');
    const client = await createEngineClient(() => 'only');
    await expect(client.measure('/a')).rejects.toMatchObject({ code: 'CRASHED', message: 'sidecar not ready' });
    expect(client.pendingCount).toBe(0);
  });
});

describe('EngineClient exports', () => {
  // The source files are real: sox writes each at its depth, and read_bytes answers from the file.
  const float32 = soxTone('artifact-f32.wav', 32, 'floating-point');
  const int24 = soxTone('artifact-24.wav', 24, 'signed-integer');
  const int16 = soxTone('artifact-16.wav', 16, 'signed-integer');
  const aif24 = soxTone('song-24.AIF', 24, 'signed-integer');
  const bare = soxTone('artifact', 32, 'floating-point');
  const notAudio = join(fixtureDir, 'not-audio.wav');
  writeFileSync(notAudio, 'no header here');
  afterAll(() => rmSync(fixtureDir, { recursive: true, force: true }));
  const encodeWav = (src: string, bit_depth: number) => ({ src, dst: '/d', format: 'wav', bit_depth, dither: true });

  it.each([
    ['a float artifact to 24-bit WAV encodes at 24', float32, 'wav', 24, 'encode', encodeWav(float32, 24)],
    ['a float artifact to 32-bit float WAV copies', float32, 'wav', 32, 'copy_audio', { src: float32, dst: '/d' }],
    ['a 24-bit WAV to 24-bit WAV copies', int24, 'wav', 24, 'copy_audio', { src: int24, dst: '/d' }],
    ['a 16-bit WAV to 24-bit WAV encodes', int16, 'wav', 24, 'encode', encodeWav(int16, 24)],
    ['a 24-bit WAV to 16-bit WAV encodes', int24, 'wav', 16, 'encode', encodeWav(int24, 16)],
    ['AIF in any case to 24-bit aiff copies', aif24, 'aiff', 24, 'copy_audio', { src: aif24, dst: '/d' }],
    ['an artifact without extension to float WAV copies', bare, 'wav', 32, 'copy_audio', { src: bare, dst: '/d' }],
    ['a source without a readable header encodes', notAudio, 'wav', 24, 'encode', encodeWav(notAudio, 24)],
    [
      'a missing source encodes (the engine reports it)',
      '/no/such.wav',
      'wav',
      24,
      'encode',
      encodeWav('/no/such.wav', 24),
    ],
    [
      'wav to aiff encodes',
      float32,
      'aiff',
      24,
      'encode',
      { src: float32, dst: '/d', format: 'aiff', bit_depth: 24, dither: true },
    ],
    ['wav to mp3 encodes', float32, 'mp3', 24, 'encode', { src: float32, dst: '/d', format: 'mp3', bitrate_kbps: 320 }],
    [
      'wav to flac encodes',
      float32,
      'flac',
      24,
      'encode',
      {
        src: float32,
        dst: '/d',
        format: 'flac',
        bit_depth: 24,
        compression_level: 5,
        dither: true,
      },
    ],
  ])('encodeDisk: %s', async (_n, src, format, bitDepth, cmd, args) => {
    const { fake, client, lines } = await setup();
    fake.on('read_bytes', async (a) => fileReader(a.path as string)(a.offset as number, a.len as number));
    const done = client.encodeDisk(src, '/d', format, { bitDepth });
    await vi.waitFor(() => expect(lines).toHaveLength(1));
    expect(lines[0]).toMatchObject({ cmd, args });
    expect(lines[0].args).toEqual(args);
    fake.emit(EVENT, { id: 'id-1', event: 'result', data: { ok: true, path: '/d' } });
    await expect(done).resolves.toBe('/d');
  });

  it('exportMastered: wav goes through the backend, flac through a temporary WAV and encode', async () => {
    const { fake, client, lines } = await setup();
    fake.on('export_mastered', (a) => a.path).on('export_mastered_temp_wav', '/tmp/corvane-export-1.wav');
    await expect(client.exportMastered('/o.wav', 16, 'wav', { dither: false })).resolves.toBe('/o.wav');
    expect(fake.callsOf('export_mastered')).toEqual([{ path: '/o.wav', bitDepth: 16, format: 'wav', dither: false }]);
    const flac = client.exportMastered('/o.flac', 24, 'flac', { flacCompressionLevel: 0 });
    await flush();
    await flush();
    expect(lines[0]).toMatchObject({
      cmd: 'encode',
      args: {
        src: '/tmp/corvane-export-1.wav',
        dst: '/o.flac',
        format: 'flac',
        bit_depth: 24,
        compression_level: 0,
        dither: true,
      },
    });
    fake.emit(EVENT, { id: 'id-1', event: 'result', data: {} });
    await expect(flac).resolves.toBe('/o.flac');
  });

  it('backend wrappers reject with the plain text', async () => {
    const { fake, client } = await setup();
    fake.fail('delete_file', 'Failed to delete /x: No such file').on('get_boot_status', { status: 'booting' });
    await expect(client.deleteFile('/x')).rejects.toBe('Failed to delete /x: No such file');
    await expect(client.bootStatus()).resolves.toEqual({ status: 'booting' });
  });
});

describe('engineErrorText', () => {
  it.each([
    ['FILE_NOT_FOUND', "Can't find that file."],
    ['CRASHED', 'The audio engine crashed. Restart the app.'],
    ['MEASURE_FAILED', 'Unknown error'],
    ['toString', 'Unknown error'],
  ])('%s', (code, text) => expect(engineErrorText(code)).toBe(text));

  it('container kinds', () => {
    expect(['wav', 'AIFC', 'mp3', 'FLAC', 'ogg'].map(containerKind)).toEqual(['riff', 'form', 'mp3', 'flac', 'riff']);
  });
});

describe('errorMessage', () => {
  it.each([
    ['an error', new Error('boom'), 'boom'],
    ['an engine error', new EngineError('UNREADABLE', 'bad header'), 'bad header'],
    ['a backend text', 'read_bytes: /x: No such file', 'read_bytes: /x: No such file'],
    ['a record with a message', { code: 'X', message: 'why' }, 'why'],
    ['a record with an error text', { error: 'bad' }, 'bad'],
    ['any other record, as JSON', { code: 1 }, '{"code":1}'],
    ['nothing', undefined, ''],
    ['a number', 42, '42'],
  ])('%s', (_n, e, want) => expect(errorMessage(e)).toBe(want));
});
