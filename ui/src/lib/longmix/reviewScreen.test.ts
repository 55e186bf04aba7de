import { describe, expect, it } from 'vitest';
import { levelChange } from './levelChangeFixture';
import * as M from './reviewModel';
import {
  exceedsFourGigabytes,
  ReviewScreenController,
  sizeDialogText,
  type Measurement,
  type PreviewAnswer,
  type ReviewPlayer,
} from './reviewScreen.svelte';

function measurement(over: Partial<Measurement> = {}): Measurement {
  return {
    duration_seconds: 600,
    sample_rate: 48000,
    channels: 2,
    integrated_lufs: -12.34,
    true_peak: 0.5,
    envelope: [],
    level_change_suggestions: [levelChange(100, -1.5), levelChange(200, 1), levelChange(300, -0.5)],
    ...over,
  };
}

function fakePlayer(fail: string | null = null) {
  const calls: unknown[] = [];
  const rec =
    (name: string) =>
    async (...args: unknown[]) => {
      calls.push([name, ...args]);
      if (fail === name) throw fail + ' failed';
      return undefined as never;
    };
  const p: ReviewPlayer = {
    loadPlayer: rec('loadPlayer'),
    setLane: rec('setLane'),
    setLoop: rec('setLoop'),
    seek: rec('seek'),
    play: rec('play'),
    pause: rec('pause'),
    unloadPlayer: rec('unloadPlayer'),
    watchPosition: async () => undefined,
  };
  return { p, calls };
}

function setup(
  opts: {
    m?: Measurement;
    format?: string;
    bits?: number;
    answer?: PreviewAnswer | Error;
    player?: string | null;
  } = {},
) {
  const renders: unknown[] = [];
  const previews: unknown[] = [];
  const reports: unknown[] = [];
  let gate: { resolve: () => void } | null = null;
  const engine = {
    async preview(...args: unknown[]) {
      previews.push(args);
      if (gate) await new Promise<void>((r) => (gate = { resolve: r }));
      const a = opts.answer ?? { path: '/tmp/preview.wav', original_path: '/tmp/original.wav' };
      if (a instanceof Error) throw { code: 'MASTER_FAILED', message: a.message };
      return a;
    },
  };
  const { p, calls } = fakePlayer(opts.player ?? null);
  const c = new ReviewScreenController(
    {
      path: '/mix.wav',
      report: { file: 'mix.wav', analysis_path: 'streaming', proposed: { target_lufs: -14 } },
      measurement: opts.m ?? measurement(),
      bitDepth: opts.bits ?? 24,
      exportFormat: opts.format ?? 'wav',
      onRender: (m, a) => renders.push([m, a]),
      onReportUpdate: (r) => reports.push(r),
    },
    engine,
    p,
  );
  return {
    c,
    renders,
    previews,
    reports,
    calls,
    hold: () => (gate = { resolve: () => {} }),
    release: () => gate?.resolve(),
  };
}

describe('opening and rendering', () => {
  it('opens with all three accepted and renders straight away', () => {
    const { c, renders } = setup();
    expect(c.model.automation.points).toHaveLength(3);
    expect(c.model.previewState).toBe('stale');
    c.renderClick();
    expect(renders).toHaveLength(1);
    expect((renders[0] as unknown[])[1]).toEqual({
      points: [
        { time_seconds: 100, gain_db: -1.5 },
        { time_seconds: 200, gain_db: 1 },
        { time_seconds: 300, gain_db: -0.5 },
      ],
      ramp_seconds: 8,
      max_gain_db: 2,
    });
  });

  it('after a preview, moving a point asks first; locking does not', async () => {
    const { c, renders } = setup();
    await c.generatePreview();
    c.toggleLock(); // nothing selected: no change
    c.selectPoint(0);
    c.toggleLock();
    c.renderClick();
    expect(renders).toHaveLength(1);
    c.toggleLock();
    c.movePoint(0, 120, -1);
    c.renderClick();
    expect(c.outdatedOpen).toBe(true);
    expect(renders).toHaveLength(1);
    c.outdatedRenderAnyway();
    expect(renders).toHaveLength(2);
  });

  it.each([
    [7200, 48000, 24, 'wav', false],
    [4 * 3600, 96000, 24, 'wav', true],
    [4 * 3600, 96000, 24, 'flac', false],
  ])('%s s at %s Hz %s-bit %s: size dialog %s', (d, sr, bits, fmt, open) => {
    const { c, renders } = setup({ m: measurement({ duration_seconds: d, sample_rate: sr }), bits, format: fmt });
    c.renderClick();
    expect(c.sizeOpen).toBe(open);
    expect(renders).toHaveLength(open ? 0 : 1);
  });

  it('the size limit and its text', () => {
    expect(exceedsFourGigabytes(7200, 48000, 2, 24)).toBe(false);
    expect(exceedsFourGigabytes(4293918720 / 4, 1, 2, 16)).toBe(true);
    expect(sizeDialogText(24, 'wav')).toMatch(/^At 24-bit WAV, this master will be larger than 4 GB\./);
  });
});

describe('preview', () => {
  it('sends the window in frames, the wire automation and the mix measurement, without normalize', async () => {
    const { c, previews } = setup();
    c.seek(12.5);
    await c.generatePreview();
    expect(previews[0]).toEqual([
      '/mix.wav',
      600000,
      1440000,
      { file: 'mix.wav', analysis_path: 'streaming', proposed: { target_lufs: -14 } },
      {
        automation: expect.objectContaining({ ramp_seconds: 8, max_gain_db: 2 }),
        measurements: expect.objectContaining({ sample_rate: 48000 }),
      },
    ]);
    expect(c.fresh).toBe(true);
    expect(c.compareLane).toBe('preview');
  });

  it('a change while generating leaves it stale with the outdated badge', async () => {
    const s = setup();
    await s.c.generatePreview();
    s.hold();
    const running = s.c.generatePreview();
    await Promise.resolve();
    s.c.movePoint(0, 110, -1);
    s.release();
    await running;
    expect(s.c.model.previewState).toBe('stale');
    expect(s.c.outdatedBadge).toBe(true);
  });

  it('a failure shows its message and goes stale', async () => {
    const { c } = setup({ answer: new Error('master_track raised: boom') });
    await c.generatePreview();
    expect(c.previewError).toBe('master_track raised: boom');
    expect(c.model.previewState).toBe('stale');
  });

  it('a ramp of 12 s only changes the drawing', () => {
    const { c, renders } = setup();
    c.setRampSeconds(12);
    c.renderClick();
    expect((renders[0] as [unknown, { ramp_seconds: number }])[1].ramp_seconds).toBe(8);
  });

  it('a chain edit updates the report and outdates the preview', async () => {
    const { c, reports } = setup();
    await c.generatePreview();
    c.chainEdited({ target_lufs: -14 });
    expect(reports).toEqual([]);
    c.chainEdited({ target_lufs: -10 });
    expect(reports).toHaveLength(1);
    expect(c.model.previewState).toBe('stale');
  });
});

describe('audition', () => {
  it('loads the original and the preview, then plays the compare lane looped', async () => {
    const { c, calls } = setup();
    await c.generatePreview();
    await c.toggleAudition();
    expect(calls).toEqual([
      ['loadPlayer', '/tmp/original.wav', { type: 'path', path: '/tmp/preview.wav' }],
      ['setLane', 'b'],
      ['setLoop', true],
      ['seek', 0],
      ['play'],
    ]);
    expect(c.auditioning).toBe(true);
    c.setCompare('original');
    expect(calls.at(-1)).toEqual(['setLane', 'a']);
    await c.toggleAudition();
    expect(calls.slice(-2)).toEqual([['pause'], ['unloadPlayer']]);
    expect(c.auditioning).toBe(false);
  });

  it('without an original path it asks for a fresh preview', async () => {
    const { c, calls } = setup({ answer: { path: '/tmp/p.wav', original_path: null } });
    await c.generatePreview();
    await c.toggleAudition();
    expect(c.previewError).toBe('Generate a fresh preview to enable Preview / Original audition.');
    expect(calls).toEqual([]);
  });

  it('a player failure shows its message', async () => {
    const { c } = setup({ player: 'play' });
    await c.generatePreview();
    await c.toggleAudition();
    expect(c.auditioning).toBe(false);
    expect(c.previewError).toBe('play failed');
  });
});

describe('selection and sections', () => {
  it('labels by selection', () => {
    const { c } = setup();
    expect(c.selectionLabel).toBe('00:00 · Select a mix point');
    c.selectPoint(0);
    expect(c.selectionLabel).toBe('Check at 01:40 · Auto mix point');
    c.addPoint(250, 0.5);
    expect(c.selectionLabel).toBe('Check at 04:10 · Manual mix point');
    expect(c.description?.headline).toBe('This section is under your control.');
    c.clickSection(c.sections[0]);
    expect(c.selectionLabel).toBe('Start · Starting level');
    expect(c.description?.evidence).toEqual([
      { label: 'Source', value: 'Start' },
      { label: 'Baseline', value: '0.0 dB' },
    ]);
  });

  it('add point at the selected time keeps 1 s from the start', () => {
    const { c } = setup({ m: measurement({ level_change_suggestions: [] }) });
    c.addPointAtSelectedTime();
    expect(c.model.manualAutomation.points).toEqual([{ timeSeconds: 1, gainDb: 0, locked: false }]);
    expect(c.selectedPoint).toBeNull();
  });

  it('figures: integrated, section estimate and true peak', () => {
    const { c } = setup();
    expect(c.figures).toEqual({ integrated: '-12.3', estimate: '-12.3', truePeak: '-6.0 dBTP' });
    c.selectPoint(0);
    expect(c.figures.estimate).toBe('-13.8');
    const { c: c2 } = setup({ m: measurement({ integrated_lufs: null, true_peak: 0 }) });
    expect(c2.figures).toEqual({ integrated: '--', estimate: '--', truePeak: '-- dBTP' });
  });

  it('a pending suggestion section selects the suggestion; split uses the previous live suggestion', () => {
    const { c } = setup();
    c.deletePoint(2); // suggestion at 300 deleted
    const pending = setup({
      m: measurement({ level_change_suggestions: [levelChange(100, -1.5), levelChange(200, null)] }),
    }).c;
    const sec = pending.sections.find((s) => s.startSeconds === 200)!;
    pending.clickSection(sec);
    expect(pending.model.selectedSuggestion).toBe(1);
    expect(pending.reviewTab).toBe('section');
    pending.split();
    expect(pending.model.manualAutomation.points).toEqual([{ timeSeconds: 150, gainDb: 0, locked: false }]);
    expect(c.model.automation.points).toHaveLength(2);
  });

  it('an auto point moved to +1.0 dB shows +1.0 dB when its section is selected again, as the render applies', () => {
    const { c } = setup({ m: measurement({ level_change_suggestions: [levelChange(200, 2)] }) });
    c.selectPoint(0);
    c.setLevel(1);
    c.clickSection(c.sections[0]);
    c.clickSection(c.sections.find((s) => s.startSeconds === 200)!);
    expect(c.model.automation.points.map((p) => p.gainDb)).toEqual([1]);
    expect(c.description?.gainDb).toBe(1);
    expect(c.figures.estimate).toBe('-11.3');
    // A pending suggestion still shows what it recommends.
    const pending = setup({ m: measurement({ level_change_suggestions: [levelChange(200, 2)] }) }).c;
    pending.deletePoint(0);
    expect(
      M.autoSectionInfo({ ...pending.suggestions[0], deleted: false, accepted: false, active_gain_db: 1 }).gainDb,
    ).toBe(2);
  });

  it('deleting the last selected point moves the selection back', () => {
    const { c } = setup();
    c.selectPoint(2);
    c.deleteSelection();
    expect(c.selectedPoint).toBe(1);
  });
});
