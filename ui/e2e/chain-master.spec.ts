// From a picked file through the analysis review and its chain editor to the result screen,
// in the real browser against the scripted bridge. The fake engine answers each request line
// on "sidecar://event" like the supervisor forwards the engine's events.
import { afterAll, describe, expect, it } from 'vitest';
import { closeBrowser, openPage } from './browser';
import { bridgeCalls, engineHandler, engineLinesIn, onboardedSettings } from './fakeEngine';

afterAll(closeBrowser);

const REPORT = {
  file: 'song.wav',
  duration_seconds: 200,
  mode: 'digital',
  lufs: -14.2,
  true_peak_db: -0.4,
  crest_factor: 12.1,
  requires_streaming: false,
  spectral_balance: {},
  spectral_balance_db: {},
  problems: [{ type: 'clipped_source', severity: 'high', detail: '41 clipped samples' }],
  analyzed_target_lufs: -12,
  genre_detection: { bucket: 'melodic_techno', score_margin: 0.21 },
  proposed: {
    highpass_freq: 30,
    eq: [{ freq: 350, gain_db: -2.5, q: 1.2 }],
    saturation_drive: 0.18,
    saturation_type: 'tape',
    finish: { bypass: false, body_db: 1, air_db: 0.5, width: 0.3 },
    ceiling: -0.5,
    target_lufs: -9,
  },
};

const RESULT = {
  file: 'song.wav',
  output_path: '/art/song_master.wav',
  original_lufs: -14.2,
  mastered_lufs: -12.1,
  mastered_peak: 0.89,
  sample_rate: 44100,
  processing_log: [
    { step: 'Parametric cut -2.5dB @ 350.0Hz', applied: true },
    { step: 'Finish Body +1.0dB', applied: true },
    { step: 'Peak limiter (ceiling -1.0 dBTP)', applied: true },
  ],
};

const handlers: Record<string, string> = {
  get_boot_status: `return { status: 'ready', version: '1.3.10' };`,
  'plugin:app|version': `return '1.3.10';`,
  prune_artifacts: `return null;`,
  pick_file: `return '/music/song.wav';`,
  'plugin:dialog|open': `return '/music/song.wav';`,
  path_exists: `return args.path === '/art/song_master.wav';`,
  get_temp_dir: `return '/tmp';`,
  get_audio_state: `return { render_id: 1, display_name: 'song.wav', sample_rate: 44100, channels: 2,
    exported_path: null, source_tag: 'buffer', artifact_path: '/art/song_master.wav' };`,
  player_load: `return { duration_a: 200, duration_b: 200, sample_rate: 44100, peaks_a: [0.2, 0.5, 0.4],
    peaks_b: [0.3, 0.7, 0.6], error_a: null, error_b: null };`,
  player_watch_position: `return null;`,
  player_unload: `return null;`,
  player_pause: `return null;`,
  send_command: engineHandler(`
    if (line.cmd === 'analyze') {
      emit({ event: 'progress', stage: 'loudness' });
      emit({ event: 'result', data: ${JSON.stringify(REPORT)} });
    } else if (line.cmd === 'master') {
      emit({ event: 'progress', stage: 'eq', detail: 'Band 1' });
      emit({ event: 'result', data: ${JSON.stringify(RESULT)} });
    } else {
      emit({ event: 'error', code: 'BAD_REQUEST', message: 'unexpected ' + line.cmd });
    }
  `),
};

const storage = onboardedSettings({ defaultTargetLufs: -12, destination: 'critical' });

describe('chain editing to a master', () => {
  it('analyses a picked file, edits the chain, masters with the master chain and shows the result', async () => {
    const { page, close } = await openPage(handlers, { storage });
    try {
      await page.getByRole('button', { name: 'Master a new track' }).first().click();
      await page.getByText('or click to choose a file').click();

      // The review: figures, warning, pills.
      await page.getByText('Processing Chain').waitFor();
      expect(await page.getByRole('alert').first().textContent()).toContain('41 clipped samples');
      await page.getByRole('button', { name: 'HP 30Hz' }).click();
      await page.getByRole('dialog', { name: 'High-Pass' }).waitFor();
      await page.getByRole('switch', { name: 'High-Pass on/off' }).click();
      await page.getByText('1 step disabled - click to re-open').waitFor();
      await page.keyboard.press('Escape');
      expect(await page.getByRole('dialog', { name: 'High-Pass' }).count()).toBe(0);

      await page.getByText('Master →').click();
      await page.getByText('What we found', { exact: false }).or(page.getByText('Check Findings')).first().waitFor();

      const lines = engineLinesIn(await bridgeCalls(page));
      const master = lines.find((l) => l.cmd === 'master');
      expect(master.args.target_lufs).toBe(-12);
      expect(master.args.report.proposed).toMatchObject({ highpass_freq: null, target_lufs: -12, ceiling: -0.5 });

      await page.getByText('Check Findings').click();
      await page.getByText('Source mix is clipped').waitFor();
      await page.getByText('Cut 2.5 dB at 350 Hz').waitFor();
      await page.getByText('Finish tone shaping').waitFor();
      const history = await page.evaluate(() => localStorage.getItem('velmora-history'));
      expect(JSON.parse(history!)[0]).toMatchObject({
        file: 'song.wav',
        render_id: 1,
        artifactPath: '/art/song_master.wav',
      });
    } finally {
      await close();
    }
  });
});
