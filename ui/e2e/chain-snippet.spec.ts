// The snippet preview from the analysis review: the first window, one debounced preview
// request for it with the master chain, and the rendered window playing in a loop.
import { afterAll, describe, expect, it } from 'vitest';
import { closeBrowser, openPage } from './browser';
import { bridgeCalls, engineHandler, engineLinesIn, onboardedSettings } from './fakeEngine';

afterAll(closeBrowser);

const REPORT = {
  file: 'song.wav',
  duration_seconds: 200,
  mode: 'digital',
  lufs: -14.2,
  crest_factor: 12.1,
  requires_streaming: false,
  spectral_balance_db: {},
  problems: [],
  proposed: { highpass_freq: 30, eq: [], ceiling: -0.2, target_lufs: -9 },
};

const handlers: Record<string, string> = {
  get_boot_status: `return { status: 'ready', version: '1.3.10' };`,
  'plugin:app|version': `return '1.3.10';`,
  prune_artifacts: `return null;`,
  pick_file: `return '/music/song.wav';`,
  'plugin:dialog|open': `return '/music/song.wav';`,
  player_load: `return { duration_a: 200, duration_b: 200, sample_rate: 48000, peaks_a: [0.2, 0.5], peaks_b: [0.3],
    error_a: null, error_b: null };`,
  player_swap_mastered: `return { duration: 18.6, peaks: [0.4, 0.6, 0.5] };`,
  player_set_lane: `return null;`,
  player_set_loop: `return null;`,
  player_seek: `return null;`,
  player_play: `return null;`,
  player_unload: `return null;`,
  player_watch_position: `return null;`,
  send_command: engineHandler(`
    if (line.cmd === 'analyze') emit({ event: 'result', data: ${JSON.stringify(REPORT)} });
    else if (line.cmd === 'probe_duration') emit({ event: 'result', data: { duration_seconds: 200, sample_rate: 48000, channels: 2 } });
    else if (line.cmd === 'preview') {
      emit({ event: 'progress', stage: 'density_push' });
      emit({ event: 'result', data: { path: '/tmp/velmora/preview.wav', original_path: '/tmp/velmora/original.wav',
        sample_rate: 48000, channels: 2, frames: 892800, duration_seconds: 18.6 } });
    } else emit({ event: 'error', code: 'BAD_REQUEST', message: 'unexpected ' + line.cmd });
  `),
};

const storage = onboardedSettings({ defaultTargetLufs: -14, destination: 'streaming' });

describe('snippet preview', () => {
  it('renders the first window with the master chain and plays it', async () => {
    const { page, close } = await openPage(handlers, { storage });
    try {
      await page.getByRole('button', { name: 'Master a new track' }).first().click();
      await page.getByText('or click to choose a file').click();
      await page.getByRole('button', { name: 'Open snippet preview' }).click();
      const dialog = page.getByRole('dialog', { name: 'Preview snippet' });
      await dialog.getByText('1:06.0 - 1:24.6').waitFor();
      await dialog.getByText('Preview ready').waitFor();
      await dialog.getByText('0:00.0 / 18.6s').waitFor();

      const calls = await bridgeCalls(page);
      const previews = engineLinesIn(calls).filter((l) => l.cmd === 'preview');
      expect(previews).toHaveLength(1);
      expect(previews[0].args).toMatchObject({
        path: '/music/song.wav',
        start_frame: 3168000,
        frames: 892800,
        normalize: true,
      });
      expect(previews[0].args.report.proposed).toMatchObject({ target_lufs: -14, ceiling: -1 });
      const order = calls.map((c) => c.cmd).filter((c) => c.startsWith('player_') && c !== 'player_watch_position');
      // Lane, loop and position travel in one call, so no audio block sees one without the others.
      expect(order.slice(-3)).toEqual(['player_swap_mastered', 'player_set_lane', 'player_play']);
      const laneCalls = () => bridgeCalls(page).then((all) => all.filter((c) => c.cmd === 'player_set_lane'));
      const before = await laneCalls();
      expect(before.at(-1)!.args).toEqual({ lane: 'b', loop: true, secs: 0 });
      await dialog.getByRole('button', { name: 'SOURCE' }).click();
      await dialog.getByRole('button', { name: 'PREVIEW' }).click();
      await expect.poll(async () => (await laneCalls()).length).toBe(before.length + 2);
      const switches = (await laneCalls()).slice(-2).map((c) => c.args);
      expect(switches).toEqual([
        { lane: 'a', loop: false, secs: 66 },
        { lane: 'b', loop: true, secs: 0 },
      ]);
      expect((await bridgeCalls(page)).some((c) => c.cmd === 'player_set_loop')).toBe(false);

      // Drag the end handle to 5 s past the start: the window keeps its 10 s minimum and one
      // more preview follows.
      const box = (await dialog.locator('canvas').boundingBox())!;
      const y = box.y + box.height / 2;
      await page.mouse.move(box.x + (84.6 / 200) * box.width, y);
      await page.mouse.down();
      await page.mouse.move(box.x + (78 / 200) * box.width, y, { steps: 4 });
      await page.mouse.move(box.x + (71 / 200) * box.width, y, { steps: 4 });
      await page.mouse.up();
      await dialog.getByText('10.0s selected').waitFor();
      await dialog.getByText('Preview ready').waitFor();
      const again = engineLinesIn(await bridgeCalls(page)).filter((l) => l.cmd === 'preview');
      expect(again).toHaveLength(2);
      expect(again[1].args).toMatchObject({ start_frame: 3168000, frames: 480000 });

      await dialog.getByRole('button', { name: 'Close' }).click();
      expect(await page.getByRole('dialog', { name: 'Preview snippet' }).count()).toBe(0);
    } finally {
      await close();
    }
  });
});
