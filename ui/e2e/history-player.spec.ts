// A history record whose original was moved, or whose master cannot be decoded: the result screen
// says why in words, and plays the master alone when only the original is missing. The player's
// answers are those of its load command for such files (its tests run that command for real).
import { afterAll, describe, expect, it } from 'vitest';
import { closeBrowser, openPage } from './browser';
import { bridgeCalls, onboardedSettings } from './fakeEngine';

afterAll(closeBrowser);

const REPORT = {
  file: 'night.wav',
  duration_seconds: 200,
  mode: 'digital',
  lufs: -14,
  true_peak_db: -1,
  crest_factor: 9,
  problems: [{ type: 'rumble', detail: 'sub noise' }],
  analyzed_target_lufs: -14,
  genre_detection: { bucket: 'unknown' },
  proposed: { eq: [], ceiling: -1, target_lufs: -14 },
};
const RECORD = {
  id: 'h1',
  file: 'night.wav',
  date: new Date().toISOString(),
  originalLufs: -14,
  masteredLufs: -9.5,
  style: 'modern',
  mode: 'digital',
  destination: 'streaming',
  duration: '03:20',
  outPath: '',
  inPath: '/music/moved/night.wav',
  report: REPORT,
  result: {
    file: 'night.wav',
    output_path: '/art/night__mastered',
    original_lufs: -14,
    mastered_lufs: -9.5,
    mastered_peak: 0.9,
    sample_rate: 44100,
    processing_log: [{ step: 'High-pass 30Hz', applied: true }],
  },
  render_id: 1,
  artifactPath: '/art/night__mastered',
};

const MISSING = 'open failed: No such file or directory';

function handlers(load: Record<string, unknown>): Record<string, string> {
  return {
    get_boot_status: `return { status: 'ready', version: '1.3.10' };`,
    'plugin:app|version': `return '1.3.10';`,
    'plugin:updater|check': `return null;`,
    prune_artifacts: `return null;`,
    get_temp_dir: `return '/tmp';`,
    path_exists: `return args.path === '/art/night__mastered';`,
    player_load: `return ${JSON.stringify(load)};`,
    player_watch_position: `return null;`,
    player_play: `return null;`,
    player_pause: `return null;`,
    player_unload: `return null;`,
  };
}

describe('a history record with a missing file', () => {
  it('plays the master alone when the original was moved, and says why', async () => {
    const { page, close } = await openPage(
      handlers({
        duration_a: null,
        duration_b: 200,
        sample_rate: 44100,
        peaks_a: null,
        peaks_b: [0.4, 0.6, 0.5],
        error_a: MISSING,
        error_b: null,
      }),
      { storage: { ...onboardedSettings({}), 'velmora-history': JSON.stringify([RECORD]) } },
    );
    try {
      await page.getByRole('button', { name: 'Info' }).first().click();
      await page.getByText(`The original can't be played: ${MISSING}`).waitFor();
      expect(await page.getByRole('button', { name: 'before' }).isDisabled()).toBe(true);
      expect(await page.getByRole('switch', { name: 'Toggle before/after' }).isDisabled()).toBe(true);
      expect(await page.getByRole('button', { name: 'Export WAV' }).isVisible()).toBe(true);
      await page.getByRole('button', { name: 'Play' }).click();
      await page.getByRole('button', { name: 'Pause' }).waitFor();
      const calls = (await bridgeCalls(page)).map((c) => c.cmd);
      expect(calls).toContain('player_play');
      expect(calls).not.toContain('player_set_lane');
      const load = (await bridgeCalls(page)).find((c) => c.cmd === 'player_load')!;
      expect(load.args).toEqual({
        originalPath: '/music/moved/night.wav',
        mastered: { type: 'path', path: '/art/night__mastered' },
      });
    } finally {
      await close();
    }
  });

  it('says where the player was why the master cannot be played, and shows the findings', async () => {
    const { page, close } = await openPage(
      handlers({
        duration_a: 200,
        duration_b: null,
        sample_rate: 44100,
        peaks_a: [0.4, 0.6, 0.5],
        peaks_b: null,
        error_a: null,
        error_b: 'probe failed: unsupported format',
      }),
      { storage: { ...onboardedSettings({}), 'velmora-history': JSON.stringify([RECORD]) } },
    );
    try {
      await page.getByRole('button', { name: 'Info' }).first().click();
      await page.getByText("The master can't be played: probe failed: unsupported format").waitFor();
      expect(await page.getByRole('region', { name: 'What we found' }).isVisible()).toBe(true);
      expect(await page.getByRole('button', { name: 'Play' }).count()).toBe(0);
    } finally {
      await close();
    }
  });
});
