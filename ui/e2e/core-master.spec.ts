import { afterAll, describe, expect, it } from 'vitest';
import { closeBrowser, openPage } from './browser';
import { bridgeCalls, engineLinesIn } from './fakeEngine';

afterAll(closeBrowser);

// A scripted engine: every request line answers with two progress events and a result.
const engine = `
  const req = JSON.parse(args.payload);
  const emit = (e) => setTimeout(() => window.__FAKE_EMIT__('sidecar://event', e), 20);
  const results = {
    analyze: { file: 'track.wav', duration_seconds: 245.4, mode: 'digital', analysis_path: 'full_buffer',
      requires_streaming: false, lufs: -13.04, true_peak_db: -0.5, crest_factor: 11.26, spectral_balance: {},
      spectral_balance_db: { sub: 1, bass: 4, mid: 0, hi_mid: -1, high: -2 }, problems: [],
      genre_detection: { bucket: 'unknown' }, proposed: { highpass_freq: 30, eq: [], ceiling: -1, target_lufs: -9 } },
    master: { file: 'track.wav', output_path: '/art/track__master.wav', original_lufs: -13.04, mastered_lufs: -9.1,
      mastered_peak: 0.89, sample_rate: 44100, processing_log: [] },
  };
  emit({ id: req.id, event: 'progress', stage: req.cmd === 'analyze' ? 'reading' : 'eq' });
  setTimeout(() => emit({ id: req.id, event: 'result', data: results[req.cmd] ?? {} }), 200);
  return null;`;

describe('a whole master', () => {
  it('new master: pick, analyse, master, and the history keeps the run', async () => {
    const { page, close } = await openPage(
      {
        'plugin:app|version': `return '1.3.10';`,
        'plugin:updater|check': `return null;`,
        prune_artifacts: `return { deleted: 0, freed_bytes: 0 };`,
        get_boot_status: `return { status: 'ready', version: '1.3.10' };`,
        pick_file: `return '/mixes/track.wav';`,
        send_command: engine,
        get_audio_state: `return { render_id: 7, artifact_path: '/art/track__master.wav', source_tag: 'buffer' };`,
        path_exists: `return true;`,
      },
      { storage: { 'velmora-settings': '{"hasOnboarded":true,"destination":"club","defaultTargetLufs":-9}' } },
    );
    await page.getByRole('button', { name: 'Master a new track' }).first().click();
    await page.getByText('NEW MASTER', { exact: false }).first().waitFor();
    await page.getByText('Drop your mix here').click();
    await page.getByText('track.wav').first().waitFor();
    await page.getByRole('button', { name: 'Master →' }).waitFor({ timeout: 15000 });
    await page.getByRole('button', { name: 'Master →' }).click();
    await page.locator('nav .label', { hasText: 'Complete' }).waitFor({ timeout: 15000 });
    const history = await page.evaluate(() => JSON.parse(localStorage.getItem('velmora-history') ?? '[]'));
    expect(history).toHaveLength(1);
    expect(history[0]).toMatchObject({
      file: 'track.wav',
      inPath: '/mixes/track.wav',
      originalLufs: -13.04,
      masteredLufs: -9.1,
      destination: 'club',
      duration: '04:05',
      render_id: 7,
      artifactPath: '/art/track__master.wav',
    });
    const sent = engineLinesIn(await bridgeCalls(page));
    expect(sent.map((r: any) => r.cmd)).toEqual(['analyze', 'master']);
    expect(sent[0].args).toEqual({ path: '/mixes/track.wav', mode: 'digital', style: 'neutral', target_lufs: -9 });
    await page.getByRole('button', { name: /Dashboard/ }).click();
    await page.getByText('1 master · avg 3.9 LUFS gain').waitFor();
    await close();
  });
});
