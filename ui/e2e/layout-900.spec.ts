// Every screen and dialog of the main flows at the window's own size, 900 x 720, in the real
// browser: no two visible text boxes may overlap, and nothing may spill out of its popover,
// dialog, clipping box or the window. Each screen is saved as a picture for a person to look at;
// the folder is printed in the log.
import { mkdirSync, rmSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import type { Page } from 'playwright-core';
import { afterAll, describe, expect, it } from 'vitest';
import { levelChange } from '../src/lib/longmix/levelChangeFixture';
import { closeBrowser, openPage } from './browser';
import { engineHandler, onboardedSettings } from './fakeEngine';
import { buttonsOutOfWheelReach, coversOverDialog, layoutFaults } from './layoutCheck';
import { pixelAt } from './pixels';

afterAll(closeBrowser);

const WINDOW = { width: 900, height: 720 };
const SHOTS =
  process.env.CORVANE_E2E_SCREENS ?? fileURLToPath(new URL('../test-results/screens-900x720', import.meta.url));
rmSync(SHOTS, { recursive: true, force: true });
mkdirSync(SHOTS, { recursive: true });
console.log(`layout screenshots: ${SHOTS}`);

let shot = 0;
/** Saves the screen as a picture and checks its layout; every fault is reported, not only the first. */
async function look(page: Page, name: string, options: { keepPointer?: boolean } = {}): Promise<void> {
  // The pointer rests in the window's corner, where it raises no tooltip.
  if (!options.keepPointer) await page.mouse.move(WINDOW.width - 1, WINDOW.height - 1);
  await page.evaluate(() => document.fonts.ready);
  await page.waitForTimeout(250); // entrance transitions (slides, popovers) settle
  const file = `${SHOTS}/${String(++shot).padStart(2, '0')}-${name}.png`;
  await page.screenshot({ path: file });
  expect.soft(await layoutFaults(page), `${name} (${file})`).toEqual([]);
  expect.soft(await coversOverDialog(page), `${name}: over the dialog`).toEqual([]);
  expect.soft(await buttonsOutOfWheelReach(page), `${name}: out of the wheel's reach`).toEqual([]);
}

/** Lets a held engine request answer (see `held` below). */
async function release(page: Page, cmd: string): Promise<void> {
  await page.evaluate((c) => (window as unknown as { __HELD__: Record<string, () => void> }).__HELD__[c](), cmd);
}

const REPORT = {
  file: 'Night Drive (Extended Club Mix).wav',
  duration_seconds: 200,
  mode: 'digital',
  analysis_path: 'full_buffer',
  lufs: -14.2,
  true_peak_db: -0.4,
  crest_factor: 12.1,
  requires_streaming: false,
  spectral_balance: { sub: 0.12, bass: 0.3, mid: 0.35, high_mid: 0.15, high: 0.08 },
  spectral_balance_db: { sub: -12, bass: -6, mid: -4, high_mid: -9, high: -14 },
  problems: [
    { type: 'clipped_source', severity: 'high', detail: '41 clipped samples' },
    { type: 'harshness', severity: 'medium', detail: 'Energy around 3 kHz' },
  ],
  analyzed_target_lufs: -12,
  rhythm: { bpm: 124, onset_density: 0.6, rhythm_regularity: 0.8, beat_strength: 0.75 },
  genre_detection: { bucket: 'melodic_techno', confidence: 0.7, score_margin: 0.21 },
  proposed: {
    dc_offset_removal: true,
    highpass_freq: 30,
    eq: [
      { freq: 350, gain_db: -2.5, q: 1.2 },
      { freq: 3200, gain_db: -1.5, q: 2 },
      { freq: 10000, gain_db: 1, q: 0.7 },
    ],
    saturation_drive: 0.18,
    saturation_type: 'console',
    parallel_mid_blend: true,
    compression: { ratio: 2, threshold_db: -18 },
    density_push: { enabled: true, density: 0.4 },
    pultec: { enabled: true, bypass: false, boost_db: 1.5, freq: 60 },
    haas: { bypass: false, depth: 0.12, delay_ms: 12 },
    finish: { bypass: false, body_db: 1, air_db: 0.5, width: 0.3 },
    ceiling: -0.5,
    target_lufs: -9,
  },
};

const RESULT = {
  file: REPORT.file,
  output_path: '/art/night_master.wav',
  original_lufs: -14.2,
  mastered_lufs: -12.1,
  mastered_peak: 0.89,
  sample_rate: 44100,
  processing_log: [
    { step: 'DC offset removal', applied: true },
    { step: 'High-pass 30Hz', applied: true },
    { step: 'Parametric cut -2.5dB @ 350.0Hz', applied: true },
    { step: 'Console saturation 18%', applied: true },
    { step: 'Parallel mid-range blend', applied: true },
    { step: 'FET compression 2.0:1 @ -18.0dB', applied: true },
    { step: 'Density push 40%', applied: true },
    { step: 'Pultec LF boost 1.5dB', applied: true },
    { step: 'Haas 12%', applied: true },
    { step: 'Finish Body +1.0dB', applied: true },
    { step: 'Peak limiter (ceiling -1.0 dBTP)', applied: true },
  ],
};

const LONG_REPORT = {
  ...REPORT,
  file: 'Sunrise Set Recording 2026-06-21 (Full Mix).wav',
  duration_seconds: 720,
  analysis_path: 'streaming',
  requires_streaming: true,
  proposed: { eq: [], saturation_drive: 0, saturation_type: 'tape', ceiling: -1, target_lufs: -12, normalize: true },
};

const MEASUREMENT = {
  integrated_lufs: -13.2,
  true_peak: 0.9,
  rms: 0.1,
  peak: 0.9,
  crest_db: 12,
  short_term: [],
  envelope: Array.from({ length: 60 }, (_, i) => [
    i * 12,
    -0.3 - 0.3 * Math.abs(Math.sin(i / 5)),
    0.3 + 0.3 * Math.abs(Math.sin(i / 5)),
  ]),
  level_change_suggestions: [levelChange(150, -1.5), levelChange(330, 1), levelChange(560, -0.5)],
  source_path: '/music/Sunrise Set Recording 2026-06-21 (Full Mix).wav',
  start_frame: 0,
  total_frames: 720 * 48000,
  sample_rate: 48000,
  duration_seconds: 720,
  channels: 2,
  processing_path: 'streaming',
};

const LONG_RESULT = {
  file: LONG_REPORT.file,
  output_path: '/art/sunrise_master.wav',
  streaming_render: true,
  original_lufs: -13.2,
  mastered_lufs: -12,
  mastered_peak: 0.89,
  sample_rate: 48000,
  processing_log: [{ step: 'Peak limiter (ceiling -1.0 dBTP)', applied: true }],
  envelope: [],
};

const record = (id: string, file: string, date: string, destination: string) => ({
  id,
  file,
  date,
  originalLufs: -14.2,
  masteredLufs: -12.1,
  style: 'modern',
  mode: 'digital',
  destination,
  duration: '03:20',
  outPath: '',
  inPath: `/music/${file}`,
  report: REPORT,
  result: { ...RESULT, file },
  render_id: 1,
  artifactPath: '/art/night_master.wav',
});
const HISTORY = [
  record('h1', 'Night Drive (Extended Club Mix).wav', new Date().toISOString(), 'club'),
  record('h2', 'Night Drive (Extended Club Mix).wav', new Date(Date.now() - 86400e3).toISOString(), 'club'),
  record('h3', 'b.wav', new Date(Date.now() - 3 * 86400e3).toISOString(), 'streaming'),
];

const PEAKS = Array.from({ length: 400 }, (_, i) => 0.3 + 0.5 * Math.abs(Math.sin(i / 9)));

/**
 * The scripted backend. `analyze`, `master`, `measure` and `render` send one progress event and
 * then wait: the test lets each answer through with `release`, so the progress screens can be seen.
 */
function handlers(playerLoad: string): Record<string, string> {
  return {
    get_boot_status: `return { status: 'ready', version: '1.3.10' };`,
    'plugin:app|version': `return '1.3.10';`,
    'plugin:os|platform': `return 'linux';`,
    'plugin:os|version': `return '6.1.0';`,
    'plugin:updater|check': `return null;`,
    'plugin:opener|reveal_item_in_dir': `return null;`,
    prune_artifacts: `return null;`,
    read_log_tail: `return '';`,
    pick_file: `return window.__PICK__ || '/music/Night Drive (Extended Club Mix).wav';`,
    'plugin:dialog|open': `return window.__PICK__ || '/music/Night Drive (Extended Club Mix).wav';`,
    path_exists: `return true;`,
    get_temp_dir: `return '/tmp';`,
    get_audio_state: `return { render_id: 1, display_name: 'x.wav', sample_rate: 44100, channels: 2,
      exported_path: null, source_tag: 'buffer', artifact_path: '/art/night_master.wav' };`,
    player_load: playerLoad,
    player_watch_position: `return null;`,
    player_unload: `return null;`,
    player_pause: `return null;`,
    player_play: `return null;`,
    player_seek: `return null;`,
    player_set_lane: `return null;`,
    player_set_loop: `return null;`,
    player_list_devices: `return [{ id: 'd1', name: 'Built-in Audio Analog Stereo', is_default: true },
      { id: 'd2', name: 'USB Audio Interface (Focusrite Scarlett 2i2 4th Gen)', is_default: false }];`,
    player_device_caps: `return { sample_formats: ['f32', 'i16', 'i32'], default_sample_format: 'f32', sample_rate: 48000,
      channels: 2, buffer_min: 64, buffer_max: 4096 };`,
    send_command: engineHandler(`
      window.__HELD__ = window.__HELD__ || {};
      const hold = (stage, data) => {
        emit({ event: 'progress', stage });
        window.__HELD__[line.cmd] = () => emit({ event: 'result', data });
      };
      const long = String(line.args && line.args.path).includes('Sunrise');
      if (line.cmd === 'analyze' && String(line.args.path).includes('unreadable')) {
        emit({ event: 'error', code: 'UNREADABLE', message: 'could not decode /music/unreadable.wav: unknown chunk layout' });
      } else if (line.cmd === 'analyze') hold('spectral_balance', long ? ${JSON.stringify(LONG_REPORT)} : ${JSON.stringify(REPORT)});
      else if (line.cmd === 'master') hold('saturation', ${JSON.stringify(RESULT)});
      else if (line.cmd === 'measure') hold('measuring', ${JSON.stringify(MEASUREMENT)});
      else if (line.cmd === 'render') hold('rendering', ${JSON.stringify(LONG_RESULT)});
      else if (line.cmd === 'preview') emit({ event: 'result', data: { path: '/tmp/v/preview.wav', original_path: '/tmp/v/original.wav',
        sample_rate: 48000, channels: 2, frames: 1440000, duration_seconds: 30 } });
      else if (line.cmd === 'analyze_repair' || line.cmd === 'cleanup') emit({ event: 'error', code: 'BAD_REQUEST', message: 'unexpected' });
      else emit({ event: 'error', code: 'BAD_REQUEST', message: 'unexpected ' + line.cmd });
    `),
  };
}

const LOADS = `return { duration_a: 200, duration_b: 200, sample_rate: 44100, peaks_a: ${JSON.stringify(PEAKS)},
  peaks_b: ${JSON.stringify(PEAKS.map((p) => Math.min(1, p * 1.3)))}, error_a: null, error_b: null };`;

/** The player of a long mix: its lanes as long as the mix, so every mix point lies on the waveform. */
const LONG_LOADS = LOADS.replaceAll(': 200,', ': 720,');

const storage = onboardedSettings({ defaultTargetLufs: -12, destination: 'club' });

async function opened(options: { storage?: Record<string, string>; playerLoad?: string } = {}) {
  const o = await openPage(handlers(options.playerLoad ?? LOADS), {
    storage: options.storage ?? storage,
    viewport: WINDOW,
  });
  o.page.setDefaultTimeout(6000);
  return o;
}

describe('every screen at 900 x 720', () => {
  it('first run: the tour, the destination pick and the empty dashboard', async () => {
    const { page, close } = await opened({ storage: {} });
    try {
      // The button that moves on stays under the pointer from slide to slide.
      const places: unknown[] = [];
      for (let slide = 1; ; slide++) {
        await look(page, `tour-slide-${slide}`);
        const next = page.getByRole('button', { name: /^(Next|Continue)/ });
        if ((await next.count()) === 0) break;
        places.push(await next.boundingBox());
        await next.click();
      }
      expect(places.length).toBeGreaterThan(2);
      expect(new Set(places.map((p) => JSON.stringify(p))).size).toBe(1);
      await page.getByText('Where do your tracks usually end up?').waitFor();
      await look(page, 'tour-destination');
      await page.locator('button.card').first().click();
      await look(page, 'dashboard-empty');
    } finally {
      await close();
    }
  });

  it('dashboard, menu, settings on every tab, feedback, about and audio output', async () => {
    const { page, close } = await opened({
      storage: { ...storage, 'velmora-history': JSON.stringify(HISTORY) },
    });
    try {
      await page.getByText('b.wav').first().waitFor();
      await look(page, 'dashboard-history');
      await page.getByRole('button', { name: 'More' }).first().click();
      await look(page, 'dashboard-menu');
      await page.getByRole('menuitem', { name: 'Settings' }).click();
      const dialog = page.getByRole('dialog', { name: 'Settings' });
      await dialog.waitFor();
      await look(page, 'settings-audio');
      for (const format of ['MP3', 'FLAC']) {
        await dialog.getByRole('radio', { name: format }).click();
        await look(page, `settings-audio-${format.toLowerCase()}`);
      }
      await dialog.getByRole('radio', { name: 'WAV' }).click();
      // The dialog keeps its size and place on every tab, so the tab bar never moves.
      const boxes = [JSON.stringify([await dialog.boundingBox(), await dialog.getByRole('tablist').boundingBox()])];
      for (const tab of ['Updates', 'Help']) {
        await dialog.getByRole('tab', { name: tab }).click();
        await look(page, `settings-${tab.toLowerCase()}`);
        boxes.push(JSON.stringify([await dialog.boundingBox(), await dialog.getByRole('tablist').boundingBox()]));
      }
      expect(new Set(boxes).size).toBe(1);
      await dialog.getByRole('button', { name: 'Give feedback' }).click();
      await page.getByText('Help us make Corvane better').waitFor();
      await look(page, 'feedback');
      await page.keyboard.press('Escape'); // no field has focus yet
      expect(await page.getByText('Help us make Corvane better').count()).toBe(0);
      await page.evaluate(() =>
        (window as unknown as { __FAKE_EMIT__: (e: string, p: unknown) => void }).__FAKE_EMIT__('menu://about', null),
      );
      await page.getByRole('dialog', { name: 'About Corvane' }).waitFor();
      await look(page, 'about');
      await page.getByRole('dialog', { name: 'About Corvane' }).getByRole('button', { name: 'Close' }).click();
      await page.evaluate(() =>
        (window as unknown as { __FAKE_EMIT__: (e: string, p: unknown) => void }).__FAKE_EMIT__(
          'menu://audio-settings',
          null,
        ),
      );
      await page.getByRole('dialog', { name: 'Audio Output' }).getByText('Device').first().waitFor();
      await look(page, 'audio-output');
    } finally {
      await close();
    }
  });

  it('a track from the new-master screen through analysis, the chain, mastering, the result and its findings', async () => {
    const { page, close } = await opened();
    try {
      await page.getByRole('button', { name: 'Master a new track' }).first().click();
      await look(page, 'new-master');
      await page.getByText('or click to choose a file').click();
      await page.getByText('Analyzing spectrum').waitFor();
      await look(page, 'analysing');
      await release(page, 'analyze');
      await page.getByText('Processing Chain').waitFor();
      await look(page, 'analysed');
      // A wrapped chain shows no lone arrow: every visible "›" has a pill beside it on both sides.
      const arrows = await page.evaluate(() => {
        const pills = [...document.querySelectorAll('.strip .link')].map((l) =>
          l.firstElementChild!.getBoundingClientRect(),
        );
        const seps = [...document.querySelectorAll('.strip .sep')];
        const lone = seps
          .filter((sep) => sep.checkVisibility({ visibilityProperty: true }))
          .filter((sep) => {
            const a = sep.getBoundingClientRect();
            const row = (p: DOMRect) => Math.abs(p.top + p.height / 2 - (a.top + a.height / 2)) < 8;
            const before = pills.some((p) => row(p) && p.right <= a.left + 1 && a.left - p.right < 16);
            const after = pills.some((p) => row(p) && p.left >= a.right - 1 && p.left - a.right < 16);
            return !(before && after);
          });
        const rows = new Set(pills.map((p) => Math.round(p.top))).size;
        return { seps: seps.length, rows, lone: lone.map((s) => s.parentElement!.textContent) };
      });
      expect(arrows.seps).toBeGreaterThan(10);
      expect(arrows.rows).toBeGreaterThan(1);
      expect(arrows.lone).toEqual([]);
      // The target readout and its unit keep apart, whatever the target's width.
      const readout = await page.evaluate(() => {
        const text = document.querySelector('.lufs .readout')!;
        const range = document.createRange();
        range.selectNodeContents(text);
        return {
          text: text.textContent,
          gap:
            document.querySelector('.lufs .suffix')!.getBoundingClientRect().left - range.getBoundingClientRect().right,
        };
      });
      expect(readout.text).toBe('\u221212.0');
      expect(readout.gap).toBeGreaterThanOrEqual(4);
      // Neither the spectral help, opened by passing over its "?", nor a button's tooltip stays
      // over the snippet dialog that button opens.
      const help = page.getByRole('button', { name: 'How to read spectral balance' });
      await help.hover();
      await page.getByRole('dialog', { name: 'Spectral balance help' }).waitFor();
      const previewButton = page.getByRole('button', { name: 'Open snippet preview' });
      await previewButton.hover();
      await page.getByRole('tooltip').waitFor();
      await previewButton.click();
      await page.getByRole('dialog', { name: 'Preview snippet' }).waitFor();
      await page.waitForTimeout(500); // past a tooltip's delay
      expect(await coversOverDialog(page)).toEqual([]);
      expect(await page.getByRole('dialog', { name: 'Spectral balance help' }).count()).toBe(0);
      await look(page, 'snippet', { keepPointer: true });
      await page.keyboard.press('Escape');
      await page.getByRole('dialog', { name: 'Preview snippet' }).waitFor({ state: 'detached' });
      for (const [pill, title] of [
        [/^Sat /, 'Saturation'],
        [/^Haas /, 'Haas'],
        [/^EQ|^Cut|^350/, null],
      ] as const) {
        const button = page.getByRole('button', { name: pill }).first();
        if ((await button.count()) === 0) continue;
        await button.click();
        if (title) await page.getByRole('dialog', { name: title }).waitFor();
        await look(page, `popover-${title ?? 'eq'}`.toLowerCase());
        await page.keyboard.press('Escape');
      }
      // The slider's zones stay in sight: at the top value the amber and red parts still show
      // under it, not the slider's own fill.
      await page.getByRole('button', { name: /^Sat / }).first().click();
      const sat = page.getByRole('dialog', { name: 'Saturation' });
      await sat.getByRole('slider').evaluate((el: HTMLInputElement) => {
        el.value = el.max;
        el.dispatchEvent(new Event('input', { bubbles: true }));
      });
      await page.mouse.move(WINDOW.width - 1, WINDOW.height - 1);
      for (const zone of ['caution', 'danger']) {
        const box = (await sat.locator(`.zones .${zone}`).last().boundingBox())!;
        const [r, , b] = await pixelAt(page, box.x + box.width * 0.3, box.y + box.height / 2);
        expect(r - b, `the ${zone} zone shows (r ${r}, b ${b})`).toBeGreaterThan(15);
      }
      await page.keyboard.press('Escape');
      await page.getByText('Master →').click();
      await page.getByText('Saturation', { exact: true }).first().waitFor();
      await look(page, 'mastering');
      await release(page, 'master');
      await page.getByText('Check Findings').waitFor();
      await look(page, 'result');
      // Icons ship with the page as drawings, not as glyphs a font may lack.
      const device = page.getByRole('button', { name: 'Audio output settings' });
      expect([await device.locator('svg').count(), (await device.textContent())!.trim()]).toEqual([1, '']);
      await page.getByText('Check Findings').click();
      await page.getByText('Source mix is clipped').waitFor();
      await look(page, 'result-findings');
      // A finding's headline reads on one line; its detail may wrap beside it.
      const headlineLines = await page.evaluate(() =>
        [...document.querySelectorAll('.findings li')].map((li) => {
          const range = document.createRange();
          range.selectNodeContents(li.querySelector('.headline')!);
          return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
        }),
      );
      expect(headlineLines.length).toBeGreaterThan(5);
      expect(headlineLines.every((n) => n === 1)).toBe(true);
    } finally {
      await close();
    }
  });

  it('a long mix through measuring, review, rendering and its export view', async () => {
    const { page, close } = await opened({ playerLoad: LONG_LOADS });
    try {
      await page.evaluate(
        () =>
          ((window as unknown as { __PICK__: string }).__PICK__ =
            '/music/Sunrise Set Recording 2026-06-21 (Full Mix).wav'),
      );
      await page.getByRole('button', { name: 'Master a new track' }).first().click();
      await page.getByText('or click to choose a file').click();
      await release(page, 'analyze');
      await page.getByText('Measuring full mix').waitFor();
      await look(page, 'measuring');
      await release(page, 'measure');
      await page.getByRole('button', { name: /Mix point 1,/ }).waitFor();
      await look(page, 'long-mix-review');
      await page.getByRole('button', { name: /Mix point 1,/ }).click();
      await page.getByRole('tab', { name: 'Selected section', selected: true }).waitFor();
      await look(page, 'long-mix-review-section');
      await page.getByRole('button', { name: /^Ramp \d+ sec$/ }).click();
      await page.getByRole('dialog', { name: 'Ramp' }).waitFor();
      await look(page, 'long-mix-review-ramp');
      await page.keyboard.press('Escape');
      await page.getByRole('button', { name: 'Render mastered mix' }).click();
      await page.getByText('Rendering master').waitFor();
      await look(page, 'rendering');
      await release(page, 'render');
      await page.getByText('Mix points').first().waitFor();
      await look(page, 'long-mix-result');
    } finally {
      await close();
    }
  });

  it('a long-mix result with 20 mix points, opened from the history: its list scrolls to the actions', async () => {
    const points = Array.from({ length: 20 }, (_, i) => ({ time_seconds: 30 + i * 30, gain_db: i % 2 ? 1 : -1.5 }));
    const long = {
      ...record('m20', LONG_REPORT.file, new Date().toISOString(), 'club'),
      report: LONG_REPORT,
      result: LONG_RESULT,
      streaming: true,
      automation: { points, ramp_seconds: 8, max_gain_db: 2 },
      outPath: '/exports/sunrise_master.wav',
      artifactPath: '/art/sunrise_master.wav',
    };
    const { page, close } = await opened({
      storage: { ...storage, 'velmora-history': JSON.stringify([long]) },
      playerLoad: LONG_LOADS,
    });
    try {
      await page.getByRole('button', { name: 'Info' }).first().click();
      await page.getByText('Mix points').first().waitFor();
      expect(await page.locator('.point').count()).toBe(21);
      await look(page, 'long-mix-result-20-points');
      // The pane shows its scroll bar, and the wheel takes it down to the actions.
      const pane = page.locator('main.screen');
      expect(await pane.evaluate((el: HTMLElement) => el.offsetWidth - el.clientWidth)).toBeGreaterThan(0);
      for (const name of ['Export WAV', 'Publish', 'Show in folder'])
        expect(await page.getByRole('button', { name, exact: true }).isVisible()).toBe(true);
      await page.mouse.move(450, 400);
      await page.mouse.wheel(0, 4000);
      await page.waitForTimeout(100);
      const actions = await page.getByRole('button', { name: 'Show in folder' }).boundingBox();
      expect(actions!.y + actions!.height).toBeLessThanOrEqual(WINDOW.height);
    } finally {
      await close();
    }
  });

  it('repair, an unreadable file and a player that cannot load', async () => {
    const { page, close } = await opened({ playerLoad: `throw 'no output device: the audio server is not running';` });
    try {
      await page.getByRole('button', { name: 'More' }).first().click();
      await page.getByRole('menuitem', { name: 'Repair' }).click();
      await page.getByText('Drop a track or click to pick a file').waitFor();
      await look(page, 'repair');
      await page.getByRole('button', { name: 'Dashboard' }).first().click();

      await page.evaluate(() => ((window as unknown as { __PICK__: string }).__PICK__ = '/music/unreadable.wav'));
      await page.getByRole('button', { name: 'Master a new track' }).first().click();
      await page.getByText('or click to choose a file').click();
      await page.getByRole('button', { name: 'Try another file' }).first().waitFor();
      await look(page, 'error-unreadable');

      await page.evaluate(
        () => ((window as unknown as { __PICK__: string }).__PICK__ = '/music/Night Drive (Extended Club Mix).wav'),
      );
      await page.getByRole('button', { name: 'Try another file' }).first().click();
      await page.getByText('or click to choose a file').click();
      await release(page, 'analyze');
      await page.getByText('Master →').click();
      await release(page, 'master');
      await page.getByText('Check Findings').waitFor();
      // The player says why it has nothing to play, in its own area.
      const alert = page.getByRole('alert').filter({ hasText: 'no output device' });
      expect(await alert.textContent()).toBe(
        "Couldn't load the audio: no output device: the audio server is not running",
      );
      await look(page, 'result-player-error');
    } finally {
      await close();
    }
  });
});
