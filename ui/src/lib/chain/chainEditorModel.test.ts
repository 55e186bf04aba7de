import { describe, expect, it } from 'vitest';
import type { Chain } from './chainTypes';
import {
  type EditorState,
  buildSteps,
  disabledHint,
  mergeChain,
  multiSliderChange,
  parameterChange,
  popoverFor,
  toggleStep,
} from './chainEditorModel';

function proposal(): Chain {
  return {
    dc_offset_removal: true,
    highpass_freq: 30,
    click_repair: true,
    noise_gate_floor: 0,
    eq: [
      { freq: 350, gain_db: -2.5, q: 1.2 },
      { freq: 9000, gain_db: 1, q: 0.7 },
    ],
    transient_shape: { cut_hz: 120, boost_db: 2, fast_ms: 1, slow_ms: 20 },
    sub_shelf: { freq: 80, gain_db: 1.5 },
    mid_body_bell: null,
    high_shelf: { freq: 10000, gain_db: -1 },
    presence_bell: null,
    hat_deesser: { freq: 7000, q: 2, threshold_db: -30, max_reduction_db: 4, attack_ms: 1, release_ms: 50 },
    hat_shelf_cut: { freq: 8000, gain_db: -1.5 },
    saturation_drive: 0.18,
    saturation_type: 'tape',
    parallel_mid_blend: true,
    compression: { ratio: 2 },
    pultec: { enabled: true, bypass: false, boost_db: 1.2 },
    haas: { bypass: false, mode: 'comb', delay_ms: 8, depth: 0.2 },
    finish: { bypass: false, body_db: 1, presence_db: 0, air_db: 0.5, warmth: 0.1, width: 0.3 },
    ceiling: -1,
    target_lufs: -9,
    normalize: true,
    extra_key: 'carried',
  };
}

function editor(streaming = false, disabled: string[] = []): EditorState {
  return { baseChain: proposal(), disabledSteps: new Set(disabled), streaming };
}

const labels = (state: EditorState, input: Chain) => buildSteps(state, input).map((s) => s.label);

describe('step list', () => {
  it('builds every step of a full proposal in chain order with its label', () => {
    const state = editor();
    expect(labels(state, proposal())).toEqual([
      'DC Fix',
      'HP 30Hz',
      'Click Repair',
      'Gate 0dB',
      'Punch +2dB',
      'EQ -2.5dB @350Hz',
      'EQ +1dB @9000Hz',
      'Sub +1.5',
      'Air Shelf -1.0',
      'Hat De-Esser (4dB max)',
      'Hat Trim -1.5',
      'Sat 18%',
      'Mid Blend',
      'Compression',
      'Density Push',
      'Pultec +1.2dB',
      'Haas 20%',
      'Finish',
      'Limiter -1dBTP',
      'Gain → -9 LUFS',
    ]);
    const keys = buildSteps(state, proposal()).map((s) => s.key);
    expect(keys).toContain('eq-1');
    expect(buildSteps(state, proposal()).every((s) => s.toggleable)).toBe(true);
  });

  it('drops the dc, click, gate, sat, mid-blend and density steps in streaming mode', () => {
    const keys = buildSteps(editor(true), proposal()).map((s) => s.key);
    for (const k of ['dc', 'click', 'gate', 'sat', 'mid-blend', 'density']) expect(keys).not.toContain(k);
    expect(keys).toContain('hp');
  });

  it.each([[0], [null]])('has no HP step when the base high-pass is %s', (hp) => {
    const state: EditorState = { ...editor(), baseChain: { ...proposal(), highpass_freq: hp } };
    expect(buildSteps(state, state.baseChain).map((s) => s.key)).not.toContain('hp');
  });

  it('follows the input for pultec, haas and finish and shows density when enabled', () => {
    const input = {
      ...proposal(),
      pultec: { enabled: false, bypass: true, boost_db: 0 },
      haas: { bypass: true, depth: 0.35 },
      density_push: { enabled: true, density: 0.15, drive_db: 1.5, ceiling_db: -0.3 },
    };
    const steps = buildSteps(editor(), input);
    const by = (k: string) => steps.find((s) => s.key === k)!;
    expect(by('pultec')).toMatchObject({ label: 'Pultec', enabled: false });
    expect(by('haas')).toMatchObject({ label: 'Haas 35%', enabled: false });
    expect(by('density')).toMatchObject({ label: 'Density Push 15%', enabled: true });
  });
});

describe('percent pills read as the engine reports the step', () => {
  // The engine writes "Console saturation " + trunc(drive x 100) + "%" (and the same for the
  // density push's wet share), so 0.139 runs as "13%" and must not show "14%" on the pill.
  it.each([
    [0.139, 13],
    [0.135, 13],
    [0.29, 28],
    [0.999, 99],
    [0, 0],
  ])('drive or density %s reads %s %%', (share, percent) => {
    const input = {
      ...proposal(),
      saturation_drive: share,
      density_push: { enabled: true, density: share, drive_db: 1.5, ceiling_db: -0.3 },
    };
    const steps = buildSteps(editor(), input);
    expect(steps.find((s) => s.key === 'sat')!.label).toBe(`Sat ${percent}%`);
    expect(steps.find((s) => s.key === 'density')!.label).toBe(`Density Push ${percent}%`);
  });
});

describe('toggle rule and mergeChain', () => {
  it('switches hp off to null and back on to the base frequency, even after a slider move', () => {
    let state = editor();
    const moved = parameterChange(state, proposal(), 'hp', 55);
    expect(moved.highpass_freq).toBe(55);
    const off = toggleStep(state, moved, 'hp', false);
    expect(off.chain!.highpass_freq).toBeNull();
    state = { ...state, disabledSteps: off.disabledSteps };
    const hp = buildSteps(state, off.chain!).find((s) => s.key === 'hp')!;
    expect(hp).toMatchObject({ enabled: false, label: 'HP 30Hz' });
    const on = toggleStep(state, off.chain!, 'hp', true);
    expect(on.chain!.highpass_freq).toBe(30);
    expect(on.disabledSteps.size).toBe(0);
  });

  it('switches sat off to drive 0 and back on to the base drive', () => {
    let state = editor();
    const off = toggleStep(state, proposal(), 'sat', false);
    expect(off.chain!.saturation_drive).toBe(0);
    state = { ...state, disabledSteps: off.disabledSteps };
    expect(toggleStep(state, off.chain!, 'sat', true).chain!.saturation_drive).toBe(0.18);
  });

  it('drops a switched-off EQ band and counts the disabled steps', () => {
    const state = editor();
    const off = toggleStep(state, proposal(), 'eq-1', false);
    expect(off.chain!.eq).toEqual([{ freq: 350, gain_db: -2.5, q: 1.2 }]);
    expect(disabledHint(off.disabledSteps)).toBe('1 step disabled - click to re-open');
    const two = toggleStep({ ...state, disabledSteps: off.disabledSteps }, off.chain!, 'dc', false);
    expect(disabledHint(two.disabledSteps)).toBe('2 steps disabled - click to re-open');
    expect(two.chain!.dc_offset_removal).toBe(false);
    expect(disabledHint(new Set())).toBeNull();
  });

  it.each([
    ['dc', 'dc_offset_removal', false],
    ['click', 'click_repair', false],
    ['gate', 'noise_gate_floor', null],
    ['transient', 'transient_shape', null],
    ['mid-blend', 'parallel_mid_blend', false],
    ['comp', 'compression', false],
    ['sub', 'sub_shelf', null],
    ['high-shelf', 'high_shelf', null],
    ['hat-deesser', 'hat_deesser', null],
    ['hat-shelf-cut', 'hat_shelf_cut', null],
  ])('switching %s off sets %s to %s', (key, chainKey, value) => {
    expect(toggleStep(editor(), proposal(), key, false).chain![chainKey]).toBe(value);
  });

  it('switches density on from the defaults when the chain has none; nothing in streaming mode', () => {
    const out = toggleStep(editor(), proposal(), 'density', true);
    expect(out.chain!.density_push).toEqual({ enabled: true, density: 0.15, drive_db: 1.5, ceiling_db: -0.3 });
    expect(buildSteps(editor(), out.chain!).find((s) => s.key === 'density')!.label).toBe('Density Push 15%');
    expect(out.disabledSteps.size).toBe(0);
    expect(toggleStep(editor(true), proposal(), 'density', true).chain).toBeNull();
  });

  it('switches finish, pultec and haas through their own flags, not the disabled set', () => {
    const finish = toggleStep(editor(), proposal(), 'finish', false);
    expect(finish.chain!.finish).toMatchObject({ bypass: true, body_db: 1 });
    expect(buildSteps(editor(), finish.chain!).find((s) => s.key === 'finish')!.enabled).toBe(false);
    expect(toggleStep(editor(), proposal(), 'pultec', false).chain!.pultec).toMatchObject({
      enabled: false,
      bypass: true,
    });
    expect(toggleStep(editor(), proposal(), 'haas', false).chain!.haas).toMatchObject({ bypass: true, depth: 0.2 });
    expect(finish.disabledSteps.size).toBe(0);
  });

  it('starts from the base chain and takes only target, ceiling and the editable keys from the edit', () => {
    const edited = {
      ...proposal(),
      target_lufs: -15.2,
      ceiling: -0.2,
      compression: false,
      extra_key: 'changed',
      sub_shelf: null,
    };
    const out = mergeChain(proposal(), edited, new Set());
    expect(out.target_lufs).toBe(-15.2);
    expect(out.ceiling).toBe(-0.2);
    expect(out.compression).toEqual({ ratio: 2 });
    expect(out.extra_key).toBe('carried');
    expect(out.sub_shelf).toEqual({ freq: 80, gain_db: 1.5 });
  });

  it('never changes the chains it is given', () => {
    const base = proposal();
    const input = proposal();
    toggleStep({ baseChain: base, disabledSteps: new Set(), streaming: false }, input, 'finish', false);
    mergeChain(base, input, new Set(['eq-0', 'sub']));
    expect(base).toEqual(proposal());
    expect(input).toEqual(proposal());
  });
});

describe('popovers', () => {
  const step = (key: string, input = proposal()) => buildSteps(editor(), input).find((s) => s.key === key)!;

  it('opens multi-slider popovers for pultec, haas and finish with percent sliders in whole numbers', () => {
    const haas = popoverFor(step('haas'), proposal());
    expect(haas).toMatchObject({ kind: 'multi', title: 'Haas' });
    if (haas?.kind !== 'multi') throw new Error('multi');
    expect(haas.sliders[0]).toMatchObject({ label: 'Depth', value: 20, min: 0, max: 50, step: 1 });
    expect(haas.sliders[0].format!(20)).toBe('20%');
    const finish = popoverFor(step('finish'), proposal());
    if (finish?.kind !== 'multi') throw new Error('multi');
    expect(finish.sliders.map((s) => s.label)).toEqual(['Body', 'Air', 'Width']);
  });

  it('writes slider moves into the step object, percentages divided by 100', () => {
    expect(multiSliderChange(editor(), proposal(), 'haas', 'depth', 35).haas).toMatchObject({
      depth: 0.35,
      mode: 'comb',
    });
    expect(multiSliderChange(editor(), proposal(), 'finish', 'width', 50).finish).toMatchObject({
      width: 0.5,
      body_db: 1,
    });
    expect(multiSliderChange(editor(), proposal(), 'pultec', 'boost_db', 2.5).pultec).toMatchObject({ boost_db: 2.5 });
  });

  it('opens the parameter popover with a switch for all but limiter and gain, and the type for sat', () => {
    expect(popoverFor(step('limiter'), proposal())).toMatchObject({ kind: 'param', hasToggle: false, value: -1 });
    expect(popoverFor(step('gain'), proposal())).toMatchObject({ kind: 'param', hasToggle: false, value: -9 });
    expect(popoverFor(step('sat'), proposal())).toMatchObject({
      kind: 'param',
      hasToggle: true,
      value: 18,
      typeValue: 'tape',
    });
    expect(popoverFor(step('dc'), proposal())).toMatchObject({ kind: 'param', hasToggle: true });
  });

  it.each(['gate', 'transient', 'eq-0', 'hat-deesser'])('opens nothing for %s', (key) => {
    expect(popoverFor(step(key), proposal())).toBeNull();
  });

  it('raises the target through the Target loudness popover', () => {
    expect(parameterChange(editor(), proposal(), 'gain', -15.2).target_lufs).toBe(-15.2);
  });
});
