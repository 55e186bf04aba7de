// The long-mix review in the real browser: a mix that needs the streaming route is measured,
// reviewed with its suggested level changes, previewed, and rendered with the wire automation.
import { afterAll, describe, expect, it } from 'vitest';
import { levelChange } from '../src/lib/longmix/levelChangeFixture';
import { closeBrowser, openPage } from './browser';
import { bridgeCalls, engineHandler, engineLinesIn, onboardedSettings } from './fakeEngine';

afterAll(closeBrowser);

const REPORT = {
  file: 'long set.wav',
  duration_seconds: 3600,
  mode: 'digital',
  analysis_path: 'streaming',
  requires_streaming: true,
  lufs: -13,
  true_peak_db: -0.5,
  crest_factor: 10,
  spectral_balance: {},
  spectral_balance_db: {},
  problems: [],
  analyzed_target_lufs: -12,
  genre_detection: { bucket: 'unknown', score_margin: 0 },
  proposed: { eq: [], saturation_drive: 0, saturation_type: 'tape', ceiling: -1, target_lufs: -12, normalize: true },
};

const MEASUREMENT = {
  integrated_lufs: -13.2,
  true_peak: 0.9,
  rms: 0.1,
  peak: 0.9,
  crest_db: 12,
  short_term: [],
  envelope: [
    [0, -0.5, 0.5],
    [1800, -0.7, 0.7],
    [3600, -0.4, 0.4],
  ],
  level_change_suggestions: [levelChange(600, -1.5), levelChange(1800, 1)],
  source_path: '/music/long set.wav',
  start_frame: 0,
  total_frames: 3600 * 48000,
  sample_rate: 48000,
  duration_seconds: 3600,
  channels: 2,
  processing_path: 'streaming',
};

const RESULT = {
  file: 'long set.wav',
  output_path: '/tmp/long set_master.wav',
  streaming_render: true,
  original_lufs: -13.2,
  mastered_lufs: -12,
  mastered_peak: 0.89,
  sample_rate: 48000,
  processing_log: [],
  envelope: [],
};

const handlers: Record<string, string> = {
  get_boot_status: `return { status: 'ready', version: '1.3.10' };`,
  'plugin:app|version': `return '1.3.10';`,
  prune_artifacts: `return null;`,
  pick_file: `return '/music/long set.wav';`,
  'plugin:dialog|open': `return '/music/long set.wav';`,
  path_exists: `return true;`,
  get_temp_dir: `return '/tmp';`,
  get_audio_state: `return { render_id: 2, display_name: 'long set.wav', sample_rate: 48000, channels: 2,
    exported_path: null, source_tag: 'disk', artifact_path: null };`,
  player_load: `return { duration_a: 30, duration_b: 30, sample_rate: 48000, peaks_a: [0.2], peaks_b: [0.3], error_a: null, error_b: null };`,
  player_watch_position: `return null;`,
  player_unload: `return null;`,
  player_pause: `return null;`,
  player_play: `return null;`,
  player_seek: `return null;`,
  player_set_lane: `return null;`,
  player_set_loop: `return null;`,
  send_command: engineHandler(`
    if (line.cmd === 'analyze') emit({ event: 'result', data: ${JSON.stringify(REPORT)} });
    else if (line.cmd === 'measure') emit({ event: 'result', data: ${JSON.stringify(MEASUREMENT)} });
    else if (line.cmd === 'preview') emit({ event: 'result', data: { path: '/tmp/v/preview.wav', original_path: '/tmp/v/original.wav',
      sample_rate: 48000, channels: 2, frames: 1440000, duration_seconds: 30 } });
    else if (line.cmd === 'render') emit({ event: 'result', data: ${JSON.stringify(RESULT)} });
    else emit({ event: 'error', code: 'BAD_REQUEST', message: 'unexpected ' + line.cmd });
  `),
};

const storage = onboardedSettings({ defaultTargetLufs: -12, destination: 'critical' });

describe('long-mix review', () => {
  it('reviews the suggested changes, previews and renders with the fixed automation constants', async () => {
    const { page, close } = await openPage(handlers, { storage });
    page.setDefaultTimeout(6000);
    try {
      await page.getByRole('button', { name: 'Master a new track' }).first().click();
      await page
        .getByText(/drop|browse|choose/i)
        .first()
        .click();
      await page.getByRole('heading', { name: 'long set.wav' }).waitFor();
      await page.getByRole('button', { name: /Mix point 1, 10:00, -1.5 dB/ }).waitFor();
      await page.getByRole('button', { name: 'Generate mix preview' }).click();
      await page.getByText('Preview fresh').waitFor();
      await page.getByRole('button', { name: 'Play audition' }).click();
      await page.getByRole('button', { name: 'Pause audition' }).waitFor();
      await page.getByRole('button', { name: 'Render mastered mix' }).click();
      await page.getByText('Check Findings').or(page.getByText('Mix points')).first().waitFor();

      const calls = await bridgeCalls(page);
      const lines = engineLinesIn(calls);
      const preview = lines.find((l) => l.cmd === 'preview');
      expect(preview.args).toMatchObject({ start_frame: 0, frames: 1440000 });
      expect(preview.args.normalize).toBeUndefined();
      const render = lines.find((l) => l.cmd === 'render');
      expect(render.args.automation).toEqual({
        points: [
          { time_seconds: 600, gain_db: -1.5 },
          { time_seconds: 1800, gain_db: 1 },
        ],
        ramp_seconds: 8,
        max_gain_db: 2,
      });
      expect(render.args.measurements.level_change_suggestions).toBeUndefined();
      expect(calls.find((c) => c.cmd === 'player_load')!.args).toEqual({
        originalPath: '/tmp/v/original.wav',
        mastered: { type: 'path', path: '/tmp/v/preview.wav' },
      });
    } finally {
      await close();
    }
  });

  it('at 900 x 720: markers whole and clear of their labels, arrows keep moving a point, the applied level shown, a locked point fixed, one rule for times', async () => {
    const measured = {
      ...MEASUREMENT,
      level_change_suggestions: [levelChange(359.6, 2), levelChange(539.6, -2), levelChange(1200, 1)],
    };
    const { page, close } = await openPage(
      {
        ...handlers,
        send_command: handlers.send_command.replace(JSON.stringify(MEASUREMENT), JSON.stringify(measured)),
      },
      { storage, viewport: { width: 900, height: 720 } },
    );
    page.setDefaultTimeout(6000);
    try {
      await page.getByRole('button', { name: 'Master a new track' }).first().click();
      await page
        .getByText(/drop|browse|choose/i)
        .first()
        .click();
      const first = page.getByRole('button', { name: /^Mix point 1, 06:00, 2.0 dB/ });
      await first.waitFor();
      // Every marker lies whole inside the stage and clear of every label.
      const clash = await page.evaluate(() => {
        const stage = document.querySelector('.stage')!.getBoundingClientRect();
        const tags = [...document.querySelectorAll('.stage .tag')].map((t) => t.getBoundingClientRect());
        return [...document.querySelectorAll('.stage button.point')].flatMap((b) => {
          const r = b.getBoundingClientRect();
          const inside =
            r.top >= stage.top && r.bottom <= stage.bottom && r.left >= stage.left && r.right <= stage.right;
          const over = tags.some((t) => r.left < t.right && t.left < r.right && r.top < t.bottom && t.top < r.bottom);
          return inside && !over ? [] : [`${b.getAttribute('aria-label')}: inside ${inside}, over a label ${over}`];
        });
      });
      expect(clash).toEqual([]);
      expect(await page.getByRole('group', { name: 'Mix sections' }).textContent()).toContain('06:00-09:00');
      // Back looks as live as the buttons beside it.
      const looks = (name: string) =>
        page.getByRole('button', { name, exact: true }).evaluate((el) => {
          const s = getComputedStyle(el);
          return [s.color, s.backgroundColor, s.opacity];
        });
      expect(await looks('Cancel review')).toEqual(await looks('Use recommended draft'));

      // The level the render applies is the one the section shows when selected again.
      await first.click();
      const level = page.getByRole('slider', { name: 'Level adjustment' });
      await level.evaluate((el: HTMLInputElement) => {
        el.value = '1';
        el.dispatchEvent(new Event('input', { bubbles: true }));
      });
      await page.getByRole('button', { name: 'start', exact: true }).click();
      await page.getByRole('button', { name: '06:00-09:00' }).click();
      const pane = page.locator('.pane');
      await pane.getByText('Louder', { exact: true }).waitFor();
      expect(await pane.locator('.level .mono').textContent()).toBe('1.0 dB');

      // A locked point's level cannot be dragged.
      await page.getByRole('button', { name: /^Mix point 2,/ }).click();
      await page.getByRole('button', { name: 'Lock point' }).click();
      expect(await level.isDisabled()).toBe(true);

      // Each arrow press moves the point, which keeps the focus.
      await page.getByRole('button', { name: /^Mix point 3, 20:00/ }).focus();
      for (const key of ['Shift+ArrowRight', 'ArrowRight', 'ArrowRight']) {
        await page.keyboard.press(key);
        await page.waitForTimeout(50);
      }
      const focused = await page.evaluate(() => document.activeElement?.getAttribute('aria-label'));
      expect(focused).toMatch(/^Mix point 3, 20:12/);

      await page.getByRole('button', { name: 'Render mastered mix' }).click();
      await page.getByText('Mix points').first().waitFor();
      const render = engineLinesIn(await bridgeCalls(page)).find((l) => l.cmd === 'render');
      expect(render.args.automation.points).toEqual([
        { time_seconds: 359.6, gain_db: 1 },
        { time_seconds: 539.6, gain_db: -2 },
        { time_seconds: 1212, gain_db: 1 },
      ]);
      expect(await page.locator('.point .time').allTextContents()).toEqual(['0:00', '6:00', '9:00', '20:12']);
    } finally {
      await close();
    }
  });
});
