// "Export WAV" from the result screen writes a file at the bit depth the user chose. The page
// runs in the real browser; analysis and mastering are scripted, but the export requests go to
// the real engine (velmora-sidecar), which writes the file; soxi then reads what was written.
// The artifact is a 32-bit float WAV, as the engine writes its masters.
import { execFileSync, spawn, type ChildProcessWithoutNullStreams } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import type { Page } from 'playwright-core';
import { afterAll, describe, expect, it } from 'vitest';
import { closeBrowser, openPage } from './browser';
import { bridgeCalls, engineHandler, onboardedSettings } from './fakeEngine';

const SIDECAR =
  process.env.CORVANE_SIDECAR ?? fileURLToPath(new URL('../../build/velmora/velmora-sidecar', import.meta.url));
const dir = mkdtempSync(join(tmpdir(), 'corvane-export-e2e-'));
afterAll(async () => {
  await closeBrowser();
  rmSync(dir, { recursive: true, force: true });
});

const artifact = join(dir, 'night_master.wav');
execFileSync('sox', [
  '-n',
  '-r',
  '44100',
  '-c',
  '2',
  '-b',
  '32',
  '-e',
  'floating-point',
  artifact,
  'synth',
  '0.5',
  'sine',
  '440',
  'vol',
  '0.5',
]);

/** The real engine: request lines in, event lines out to the page's "sidecar://event". */
function startEngine(page: () => Page): { send: (line: string) => void; stop: () => void } {
  if (!existsSync(SIDECAR)) throw new Error(`no engine at ${SIDECAR}: build velmora-sidecar or set CORVANE_SIDECAR`);
  const child: ChildProcessWithoutNullStreams = spawn(SIDECAR, [], { stdio: ['pipe', 'pipe', 'pipe'] });
  child.stderr.resume();
  createInterface({ input: child.stdout }).on('line', (line) => {
    const event = JSON.parse(line);
    if (event.event === 'ready') return; // the supervisor keeps this one to itself
    void page().evaluate(
      (e) =>
        (window as unknown as { __FAKE_EMIT__: (n: string, p: unknown) => void }).__FAKE_EMIT__('sidecar://event', e),
      event,
    );
  });
  return { send: (line) => child.stdin.write(line + '\n'), stop: () => child.kill() };
}

const REPORT = {
  file: 'night.wav',
  duration_seconds: 0.5,
  mode: 'digital',
  lufs: -14,
  true_peak_db: -6,
  crest_factor: 3,
  requires_streaming: false,
  spectral_balance: {},
  spectral_balance_db: {},
  problems: [],
  analyzed_target_lufs: -12,
  genre_detection: { bucket: 'unknown', score_margin: 0 },
  proposed: { eq: [], ceiling: -1, target_lufs: -12 },
};
const RESULT = {
  file: 'night.wav',
  output_path: artifact,
  original_lufs: -14,
  mastered_lufs: -12,
  mastered_peak: 0.5,
  sample_rate: 44100,
  processing_log: [],
};

function handlers(saveTo: string): Record<string, string> {
  return {
    get_boot_status: `return { status: 'ready', version: '1.3.10' };`,
    'plugin:app|version': `return '1.3.10';`,
    prune_artifacts: `return null;`,
    get_temp_dir: `return '/tmp';`,
    'plugin:dialog|open': `return '/music/night.wav';`,
    pick_file: `return '/music/night.wav';`,
    'plugin:dialog|save': `return ${JSON.stringify(saveTo)};`,
    path_exists: `return window.__nodePathExists(args.path);`,
    read_bytes: `return window.__nodeReadBytes(args.path, args.offset, args.len);`,
    get_audio_state: `return { render_id: 1, display_name: 'night.wav', sample_rate: 44100, channels: 2,
      exported_path: null, source_tag: 'buffer', artifact_path: ${JSON.stringify(artifact)} };`,
    player_load: `return { duration_a: 0.5, duration_b: 0.5, sample_rate: 44100, peaks_a: [0.5], peaks_b: [0.5], error_a: null, error_b: null };`,
    player_watch_position: `return null;`,
    player_unload: `return null;`,
    player_pause: `return null;`,
    send_command: engineHandler(`
      if (line.cmd === 'encode' || line.cmd === 'copy_audio') { window.__nodeEngine(args.payload); return null; }
      if (line.cmd === 'analyze') emit({ event: 'result', data: ${JSON.stringify(REPORT)} });
      else if (line.cmd === 'master') emit({ event: 'result', data: ${JSON.stringify(RESULT)} });
      else emit({ event: 'error', code: 'BAD_REQUEST', message: 'unexpected ' + line.cmd });
    `),
  };
}

const soxi = (path: string, flag: string) => execFileSync('soxi', [flag, path]).toString().trim();

describe('export at the chosen bit depth', () => {
  it.each([
    ['the default 24 bits', 24, '24', 'Signed Integer PCM'],
    ['16 bits', 16, '16', 'Signed Integer PCM'],
    ['32-bit float, a plain copy of the artifact', 32, '32', 'Floating Point PCM'],
  ])('%s', async (_n, bitDepth, bits, encoding) => {
    const out = join(dir, `export-${bitDepth}.wav`);
    let page: Page | undefined;
    const engine = startEngine(() => page!);
    const opened = await openPage(handlers(out), {
      storage: onboardedSettings({ defaultTargetLufs: -12, destination: 'streaming', exportFormat: 'wav', bitDepth }),
      viewport: { width: 900, height: 720 },
      expose: {
        __nodeEngine: (line: string) => engine.send(line),
        __nodePathExists: (path: string) => existsSync(path),
        __nodeReadBytes: (path: string, offset: number, len: number) => {
          const bytes = readFileSync(path);
          if (offset + len > bytes.length) throw new Error('read_bytes read: short read');
          return [...bytes.subarray(offset, offset + len)];
        },
      },
    });
    page = opened.page;
    page.setDefaultTimeout(8000);
    try {
      await page.getByRole('button', { name: 'Master a new track' }).first().click();
      await page.getByText('or click to choose a file').click();
      await page.getByText('Master →').click();
      await page.getByRole('button', { name: 'Export WAV' }).click();
      await page.getByText('Exported successfully.').waitFor();
      expect([soxi(out, '-b'), soxi(out, '-e')]).toEqual([bits, encoding]);
      expect(soxi(out, '-r')).toBe('44100');
    } finally {
      await opened.close();
      engine.stop();
    }
  });
});

// The master's artifact is gone and the history record still names an earlier 16-bit export: an
// export deeper than that copy is refused in words, one at its depth is still made.
const earlier = join(dir, 'night_mastered_16.wav');
execFileSync('sox', ['-n', '-r', '44100', '-c', '2', '-b', '16', earlier, 'synth', '0.5', 'sine', '440', 'vol', '0.5']);
const HISTORY = [
  {
    id: 'h1',
    file: 'night.wav',
    date: new Date().toISOString(),
    originalLufs: -14,
    masteredLufs: -12,
    style: 'modern',
    mode: 'digital',
    destination: 'streaming',
    duration: '00:00',
    outPath: earlier,
    inPath: '/music/night.wav',
    report: REPORT,
    result: { ...RESULT, output_path: join(dir, 'gone__mastered') },
    render_id: 1,
    artifactPath: join(dir, 'gone__mastered'),
  },
];

describe('export from a history record whose master is gone', () => {
  it.each([
    [
      32,
      'The full-quality master is no longer available: only a 16-bit copy of it is left. Master the track again to export a 32-bit float WAV.',
    ],
    [16, 'Exported successfully.'],
  ])('at %i bits', async (bitDepth, toast) => {
    const out = join(dir, `history-export-${bitDepth}.wav`);
    let page: Page | undefined;
    const engine = startEngine(() => page!);
    const opened = await openPage(handlers(out), {
      storage: {
        ...onboardedSettings({ defaultTargetLufs: -12, destination: 'streaming', exportFormat: 'wav', bitDepth }),
        'velmora-history': JSON.stringify(HISTORY),
      },
      viewport: { width: 900, height: 720 },
      expose: {
        __nodeEngine: (line: string) => engine.send(line),
        __nodePathExists: (path: string) => existsSync(path),
        __nodeReadBytes: (path: string, offset: number, len: number) => {
          const bytes = readFileSync(path);
          if (offset + len > bytes.length) throw new Error('read_bytes read: short read');
          return [...bytes.subarray(offset, offset + len)];
        },
      },
    });
    page = opened.page;
    page.setDefaultTimeout(8000);
    try {
      await page.getByRole('button', { name: 'Info' }).first().click();
      await page.getByRole('button', { name: 'Export WAV' }).click();
      await page.getByText(toast).waitFor();
      const asked = (await bridgeCalls(page)).some((c) => c.cmd === 'plugin:dialog|save');
      if (bitDepth === 32) {
        expect(asked).toBe(false);
        expect(existsSync(out)).toBe(false);
      } else {
        expect([soxi(out, '-b'), soxi(out, '-e')]).toEqual(['16', 'Signed Integer PCM']);
      }
    } finally {
      await opened.close();
      engine.stop();
    }
  });
});

describe('leaving a fresh result', () => {
  it('keeps the master, which lies in a folder of its own under the temporary folder', async () => {
    // The artifact above lies in ${dir}, itself inside the system temporary folder that
    // get_temp_dir names, as a home folder under it would.
    let page: Page | undefined;
    const engine = startEngine(() => page!);
    const opened = await openPage(
      {
        ...handlers(join(dir, 'unused.wav')),
        get_temp_dir: `return ${JSON.stringify(tmpdir())};`,
        delete_file: `window.__nodeDelete(args.path); return null;`,
      },
      {
        storage: onboardedSettings({ defaultTargetLufs: -12, destination: 'streaming', exportFormat: 'wav' }),
        expose: {
          __nodeEngine: (line: string) => engine.send(line),
          __nodePathExists: (path: string) => existsSync(path),
          __nodeReadBytes: () => [],
          __nodeDelete: (path: string) => rmSync(path, { force: true }),
        },
      },
    );
    page = opened.page;
    page.setDefaultTimeout(8000);
    try {
      await page.getByRole('button', { name: 'Master a new track' }).first().click();
      await page.getByText('or click to choose a file').click();
      await page.getByText('Master →').click();
      await page.getByRole('button', { name: 'Export WAV' }).waitFor();
      await page.getByRole('button', { name: /Dashboard/ }).click();
      await page.getByRole('button', { name: 'Master a new track' }).first().waitFor();
      await new Promise((r) => setTimeout(r, 300));
      expect((await bridgeCalls(page)).filter((c) => c.cmd === 'delete_file')).toEqual([]);
      expect(existsSync(artifact)).toBe(true);
    } finally {
      await opened.close();
      engine.stop();
    }
  });
});
