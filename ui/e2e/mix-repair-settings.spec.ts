// Repair and settings in the real browser against the scripted bridge: a dropped vinyl rip is
// analysed and repaired through the engine lines; the settings dialog stores its changes.
import { afterAll, describe, expect, it } from 'vitest';
import { closeBrowser, openPage } from './browser';
import { bridgeCalls, engineHandler, engineLinesIn, onboardedSettings } from './fakeEngine';

afterAll(closeBrowser);

const handlers: Record<string, string> = {
  get_boot_status: `return { status: 'ready', version: '1.3.10' };`,
  'plugin:app|version': `return '1.3.10';`,
  prune_artifacts: `return null;`,
  get_temp_dir: `return '/tmp';`,
  'plugin:opener|reveal_item_in_dir': `return null;`,
  send_command: engineHandler(`
    if (line.cmd === 'analyze') {
      emit({ event: 'result', data: { file: 'side a.flac', vinyl_cleanup_recommendation:
        { status: 'needed', reason: 'Noise floor at -48.2 dB — likely uncleaned vinyl rip.' } } });
    } else if (line.cmd === 'cleanup') {
      emit({ event: 'progress', stage: 'cleanup', percent: 0 });
      emit({ event: 'result', data: { input_path: line.args.path, output_path: '/rips/side a__cleaned.wav',
        click_count: 12, sample_rate: 44100, channels: 2 } });
    } else {
      emit({ event: 'error', code: 'BAD_REQUEST', message: 'unexpected ' + line.cmd });
    }
  `),
};

const storage = onboardedSettings({ defaultTargetLufs: -12, destination: 'critical' });

describe('repair and settings', () => {
  it('repairs a dropped rip through the engine', async () => {
    const { page, close } = await openPage(handlers, { storage });
    try {
      await page.getByRole('button', { name: 'More' }).first().click();
      await page.getByRole('menuitem', { name: 'Repair' }).click();
      await page.getByText('Drop a track or click to pick a file').waitFor();
      await page.evaluate(() => {
        const emit = (window as unknown as { __FAKE_EMIT__: (e: string, p: unknown) => void }).__FAKE_EMIT__;
        emit('shell://drag-drop', { paths: ['/rips/cover.jpg', '/rips/side a.flac'], position: { x: 1, y: 1 } });
      });
      await page.getByText('cleanup recommended').waitFor();
      await page.getByText('Noise floor at -48.2 dB — likely uncleaned vinyl rip.').waitFor();
      await page.getByRole('button', { name: 'Run Repair' }).click();
      await page.getByText('Done').waitFor();
      expect(await page.getByText(/Repaired\s*12\s*clicks\./).count()).toBe(1);
      await page.getByRole('button', { name: 'Show in folder' }).click();

      const calls = await bridgeCalls(page);
      const lines = engineLinesIn(calls);
      expect(lines.find((l) => l.cmd === 'analyze').args).toEqual({
        path: '/rips/side a.flac',
        mode: 'vinyl',
        style: 'neutral',
      });
      expect(lines.find((l) => l.cmd === 'cleanup').args).toEqual({ path: '/rips/side a.flac', bit_depth: 24 });
      expect(calls.filter((c) => c.cmd === 'plugin:opener|reveal_item_in_dir').map((c) => c.args)).toEqual([
        { path: '/rips/side a__cleaned.wav' },
      ]);
    } finally {
      await close();
    }
  });

  it('stores export settings as they change', async () => {
    const { page, close } = await openPage(handlers, { storage });
    try {
      await page.getByRole('button', { name: 'More' }).first().click();
      await page.getByRole('menuitem', { name: 'Settings' }).click();
      const dialog = page.getByRole('dialog', { name: 'Settings' });
      await dialog.waitFor();
      await dialog.getByRole('radio', { name: '32f' }).click();
      await dialog.getByRole('radio', { name: 'FLAC' }).click();
      await dialog.getByLabel('FLAC compression level').waitFor();
      expect(await dialog.getByRole('radio', { name: '32f' }).count()).toBe(0);
      await dialog.getByLabel('Usual destination').selectOption('streaming');
      const stored = JSON.parse((await page.evaluate(() => localStorage.getItem('velmora-settings'))) as string);
      expect(stored).toMatchObject({
        exportFormat: 'flac',
        bitDepth: 24,
        destination: 'streaming',
        defaultTargetLufs: -14,
      });
      await page.keyboard.press('Escape');
      expect(await page.getByRole('dialog', { name: 'Settings' }).count()).toBe(0);
    } finally {
      await close();
    }
  });
});
