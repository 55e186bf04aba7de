import { afterAll, describe, expect, it } from 'vitest';
import { closeBrowser, openPage } from './browser';

afterAll(closeBrowser);

const base = {
  'plugin:app|version': `return '1.3.10';`,
  prune_artifacts: `return { deleted: 0, freed_bytes: 0 };`,
  send_command: `return null;`,
  'plugin:updater|check': `return null;`,
};

describe('page boot and onboarding', () => {
  it('first start: ready leads to the tour, a destination to the empty dashboard', async () => {
    const { page, close } = await openPage({ ...base, get_boot_status: `return { status: 'booting' };` });
    await page.getByText('Starting audio engine…').waitFor();
    expect(await page.title()).toBe('Corvane');
    await page.evaluate(() => (window as any).__FAKE_EMIT__('sidecar://event', { event: 'ready', version: '1.3.10' }));
    await page.getByRole('heading', { name: 'Drop a track in.' }).waitFor();
    await page.getByRole('button', { name: 'Skip tour' }).click();
    await page.getByRole('heading', { name: 'Where do your tracks usually end up?' }).waitFor();
    await page.keyboard.press('ArrowLeft');
    await page.getByRole('heading', { name: 'Long mixes stay in sections.' }).waitFor();
    expect(await page.getByRole('button', { name: 'Continue' }).count()).toBe(1);
    await page.getByRole('button', { name: 'Continue' }).click();
    await page.getByRole('button', { name: /Gentle/ }).click();
    await page.getByText('No masters yet').waitFor();
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('velmora-settings') ?? '{}'));
    expect(stored).toMatchObject({
      destination: 'gentle',
      defaultTargetLufs: -12,
      hasOnboarded: true,
      engineWarmedVersion: '1.3.10',
    });
    await close();
  });

  it('an engine crash shows the error screen with its details and the report form', async () => {
    const { page, close } = await openPage(
      { ...base, get_boot_status: `return { status: 'ready', version: '1.3.10' };` },
      { storage: { 'velmora-settings': '{"hasOnboarded":true}' } },
    );
    await page.getByText('No masters yet').waitFor();
    await page.evaluate(() =>
      (window as any).__FAKE_EMIT__('sidecar://event', { event: 'sidecar_crashed', message: 'engine exited: 139' }),
    );
    await page.getByRole('heading', { name: 'The audio engine crashed. Restart the app.' }).waitFor();
    await page.getByRole('button', { name: 'Show details' }).click();
    expect(await page.locator('pre.details').textContent()).toBe('engine exited: 139');
    await page.getByRole('button', { name: 'Try another file' }).click();
    await page.getByRole('heading', { name: 'New Master' }).waitFor();
    await page.getByRole('button', { name: /Dashboard/ }).click();
    await page.getByText('No masters yet').waitFor();
    await close();
  });
});

describe('start-up over stored history', () => {
  it('records missing each number and one of the wrong shape: the dashboard still appears', async () => {
    const full = {
      id: 'ok',
      file: 'whole.wav',
      date: new Date().toISOString(),
      originalLufs: -14.2,
      masteredLufs: -9.1,
      style: 'modern',
      mode: 'digital',
      destination: 'club',
      duration: '03:20',
      outPath: '',
      inPath: '/music/whole.wav',
      report: {},
      result: {},
    };
    const missing = (field: string, over: Record<string, unknown>) => ({
      ...full,
      ...over,
      id: `no-${field}`,
      file: `no-${field}.wav`,
    });
    const stored = [
      full,
      missing('original', { originalLufs: null }),
      missing('mastered', { masteredLufs: undefined }),
      missing('both', { originalLufs: null, masteredLufs: 'n/a' }),
      missing('duration', { duration: null, report: null, result: null }),
      { surprise: true, file: 42 },
    ];
    const { page, close } = await openPage(
      { ...base, get_boot_status: `return { status: 'booting' };` },
      {
        storage: {
          'velmora-settings': '{"hasOnboarded":true}',
          'velmora-history': JSON.stringify(stored),
        },
      },
    );
    const warnings: string[] = [];
    const errors: string[] = [];
    page.on('console', (m) => m.type() === 'warning' && warnings.push(m.text()));
    page.on('pageerror', (e) => errors.push(e.message));
    await page.reload(); // a start with the listeners in place (the stored history stays)
    await page.getByText('Starting audio engine…').waitFor();
    await page.evaluate(() => (window as any).__FAKE_EMIT__('sidecar://event', { event: 'ready', version: '1.3.10' }));
    await page.getByRole('button', { name: 'Show all 5 ›' }).click();
    const rows = page.locator('.rows .row');
    await rows.nth(4).waitFor();
    const text = await rows.allTextContents();
    expect(text.map((t) => t.replace(/\s+/g, ' '))).toEqual([
      expect.stringContaining('-14.2 → -9.1 (+5.1)'),
      expect.stringContaining('-- → -9.1 (--)'),
      expect.stringContaining('-14.2 → -- (--)'),
      expect.stringContaining('-- → -- (--)'),
      expect.stringContaining('-14.2 → -9.1 (+5.1)'),
    ]);
    expect(errors).toEqual([]);
    expect(warnings).toContain('[history] record 5 skipped: not a record the page can show');
    await close();
  });
});

describe('clearing the history', () => {
  it('"Clear" asks first: cancel keeps every record, the yes empties the list', async () => {
    const record = (id: string) => ({
      id,
      file: `${id}.wav`,
      date: new Date().toISOString(),
      originalLufs: -14,
      masteredLufs: -9,
      duration: '03:00',
      report: {},
      result: {},
    });
    const { page, close } = await openPage(
      { ...base, get_boot_status: `return { status: 'ready', version: '1.3.10' };` },
      {
        storage: {
          'velmora-settings': '{"hasOnboarded":true}',
          'velmora-history': JSON.stringify([record('a'), record('b')]),
        },
      },
    );
    const stored = () => page.evaluate(() => localStorage.getItem('velmora-history'));
    await page.getByText('a.wav').waitFor();
    const clear = async () => {
      await page.getByRole('button', { name: 'More' }).click();
      await page.getByRole('menuitem', { name: 'Clear' }).click();
      return page.getByRole('dialog', { name: 'Clear the history?' });
    };
    const dialog = await clear();
    expect(await dialog.textContent()).toContain('This removes all 2 masters from Recent Masters.');
    expect(await stored()).not.toBeNull();
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await dialog.waitFor({ state: 'detached' });
    expect(await page.getByText('b.wav').count()).toBe(1);
    expect(await stored()).not.toBeNull();
    await (await clear()).getByRole('button', { name: 'Clear history' }).click();
    await page.getByText('No masters yet').waitFor();
    expect(await stored()).toBeNull();
    await close();
  });
});
