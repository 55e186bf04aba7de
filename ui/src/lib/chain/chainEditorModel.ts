// The rules of the chain editor: which steps exist, how they read, how switching a
// step off and on again rebuilds the chain, and which popover each step opens.
// The editor never edits a chain in place; every rule returns a new chain.
import { type Chain, cloneJson, numberAt, objectAt } from './chainTypes';
import { type ParameterSpec, parameterSpec } from './parameterTable';
import { oneDecimal, plainNumber, plusSign, truncatedPercent, wholePercent } from './textForms';

export interface ChainStep {
  key: string;
  label: string;
  color: string;
  hint: string;
  enabled: boolean;
  toggleable: boolean;
}

/** What the editor remembers across edits: the proposal it started from and the steps switched off. */
export interface EditorState {
  baseChain: Chain;
  disabledSteps: ReadonlySet<string>;
  streaming: boolean;
}

const HINTS: Record<string, string> = {
  dc: 'Remove DC offset for a cleaner low end and accurate peak metering.',
  hp: 'High-pass filter that strips inaudible sub-rumble below the kick fundamental.',
  click: 'Adaptive click/pop repair (AR analysis). Use on needle drops.',
  gate: 'Noise gate floor - silences hum and bleed below the threshold.',
  transient: 'Transient shaper - sharpens attack so drums punch through the mix.',
  eq: 'Parametric EQ band correcting a specific problem frequency.',
  sub: 'Low shelf around 80 Hz - shapes kick weight and sub presence.',
  'mid-body': 'Bell around 250 Hz - shapes low-mid body and warmth.',
  'high-shelf': 'High shelf around 10 kHz - opens or tames the top end.',
  presence: 'Bell around 3.5 kHz - lead and vocal presence.',
  'hat-deesser': 'Dynamic cut around 7 kHz triggered by hat transients.',
  'hat-shelf-cut': 'Static high-shelf cut at ~8 kHz for harsh hats.',
  sat: 'Harmonic saturation - tape, console, tube, transistor, or clean character.',
  'mid-blend': 'Parallel mid-frequency compression for body without choking transients.',
  comp: 'Tonal compression - gentle, transparent dynamic control.',
  density: 'Parallel comp -> soft clip -> limiter cascade for perceived loudness.',
  pultec: 'Pultec-style low-end shelf - gentle boost for thin tracks.',
  haas: 'Stereo widening via short side-chain comb delay.',
  finish: 'Final polish: subtle body, presence, air, warmth, and stereo width before limiting.',
  limiter: 'True-peak limiter ceiling. -0.3 to -1 dBTP avoids inter-sample clipping.',
  gain: 'Final gain stage targeting your selected LUFS.',
};

/** The chain key behind each step that the set rule switches off by nulling an object. */
const NULLED_OBJECT_KEYS: Record<string, string> = {
  transient: 'transient_shape',
  sub: 'sub_shelf',
  'mid-body': 'mid_body_bell',
  'high-shelf': 'high_shelf',
  presence: 'presence_bell',
  'hat-deesser': 'hat_deesser',
  'hat-shelf-cut': 'hat_shelf_cut',
};

/** Keys that `mergeChain` takes from the edited chain when they hold a value there. */
const EDITABLE_KEYS = [
  'saturation_drive',
  'saturation_type',
  'highpass_freq',
  'sub_shelf',
  'mid_body_bell',
  'high_shelf',
  'presence_bell',
  'hat_shelf_cut',
  'density_push',
  'finish',
  'pultec',
  'haas',
];

/** The Density Push object that switching it on starts from when the chain has none. */
export const DEFAULT_DENSITY_PUSH = Object.freeze({ enabled: false, density: 0.15, drive_db: 1.5, ceiling_db: -0.3 });

/** The object of `key` in the input chain, else in the base chain. */
function inputOrBase(input: Chain, base: Chain, key: string): Record<string, unknown> | undefined {
  return objectAt(input, key) ?? objectAt(base, key);
}

/** gain_db of the input's object, else the base's, else 0. */
function gainOf(input: Chain, base: Chain, key: string): number {
  return numberAt(objectAt(input, key), 'gain_db') ?? numberAt(objectAt(base, key), 'gain_db') ?? 0;
}

function isObject(v: unknown): boolean {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

function numText(v: unknown): string {
  return typeof v === 'number' ? plainNumber(v) : String(v);
}

/** The steps of the strip, in chain order, for the current input chain. */
export function buildSteps(state: EditorState, input: Chain): ChainStep[] {
  const { baseChain: base, disabledSteps, streaming } = state;
  const steps: ChainStep[] = [];
  const add = (key: string, label: string, color: string, enabled?: boolean, hintKey = key) =>
    steps.push({
      key,
      label,
      color,
      hint: HINTS[hintKey],
      enabled: enabled ?? !disabledSteps.has(key),
      toggleable: true,
    });

  if (!streaming && base.dc_offset_removal === true) add('dc', 'DC Fix', 'var(--text-2)');
  const baseHp = base.highpass_freq;
  if (typeof baseHp === 'number' && baseHp !== 0) {
    const hp = numberAt(input, 'highpass_freq') ?? numberAt(base, 'highpass_freq') ?? 0;
    add('hp', `HP ${plainNumber(hp)}Hz`, 'var(--sub)');
  }
  if (!streaming && base.click_repair === true) add('click', 'Click Repair', 'var(--amber)');
  if (!streaming && typeof base.noise_gate_floor === 'number') {
    add('gate', `Gate ${plainNumber(base.noise_gate_floor)}dB`, 'var(--text-2)');
  }
  const transient = objectAt(base, 'transient_shape');
  if (transient) add('transient', `Punch +${numText(transient.boost_db)}dB`, 'var(--bass)');
  const eq = Array.isArray(base.eq) ? base.eq : [];
  eq.forEach((band, i) => {
    const b = (isObject(band) ? band : {}) as Record<string, unknown>;
    const gain = typeof b.gain_db === 'number' ? b.gain_db : 0;
    add(`eq-${i}`, `EQ ${plusSign(gain)}${numText(b.gain_db)}dB @${numText(b.freq)}Hz`, 'var(--mid)', undefined, 'eq');
  });
  const gainStep = (key: string, chainKey: string, name: string, color: string) => {
    if (!objectAt(base, chainKey)) return;
    const gain = gainOf(input, base, chainKey);
    add(key, `${name} ${plusSign(gain)}${oneDecimal(gain)}`, color);
  };
  gainStep('sub', 'sub_shelf', 'Sub', 'var(--sub)');
  gainStep('mid-body', 'mid_body_bell', 'Mid Body', 'var(--mid)');
  gainStep('high-shelf', 'high_shelf', 'Air Shelf', 'var(--high)');
  gainStep('presence', 'presence_bell', 'Presence', 'var(--himid)');
  const deesser = objectAt(base, 'hat_deesser');
  if (deesser) add('hat-deesser', `Hat De-Esser (${numText(deesser.max_reduction_db)}dB max)`, 'var(--high)');
  if (objectAt(base, 'hat_shelf_cut')) {
    add('hat-shelf-cut', `Hat Trim ${oneDecimal(gainOf(input, base, 'hat_shelf_cut'))}`, 'var(--high)');
  }
  const baseDrive = numberAt(base, 'saturation_drive');
  if (!streaming && baseDrive !== undefined && baseDrive > 0) {
    const drive = numberAt(input, 'saturation_drive') ?? baseDrive;
    add('sat', `Sat ${truncatedPercent(drive)}%`, 'var(--bass)');
  }
  if (!streaming && base.parallel_mid_blend === true) add('mid-blend', 'Mid Blend', 'var(--mid)');
  if (isObject(base.compression) || base.compression === true) add('comp', 'Compression', 'var(--himid)');
  if (!streaming) {
    const dp = objectAt(input, 'density_push');
    const on = dp?.enabled === true;
    const label = on ? `Density Push ${truncatedPercent(numberAt(dp, 'density') ?? 0)}%` : 'Density Push';
    add('density', label, 'var(--sub)', on);
  }
  if (objectAt(base, 'pultec')) {
    const p = inputOrBase(input, base, 'pultec');
    const boost = numberAt(p, 'boost_db') ?? 0;
    add(
      'pultec',
      boost > 0 ? `Pultec +${oneDecimal(boost)}dB` : 'Pultec',
      'var(--sub)',
      p?.enabled === true && p?.bypass === false,
    );
  }
  if (objectAt(base, 'haas')) {
    const h = inputOrBase(input, base, 'haas');
    add('haas', `Haas ${wholePercent(numberAt(h, 'depth') ?? 0)}%`, 'var(--himid)', h?.bypass === false);
  }
  if (objectAt(base, 'finish')) {
    const f = inputOrBase(input, base, 'finish');
    add('finish', 'Finish', 'var(--high)', f?.bypass === false);
  }
  add('limiter', `Limiter ${numText(input.ceiling)}dBTP`, 'var(--text-2)', true);
  add('gain', `Gain → ${numText(input.target_lufs)} LUFS`, 'var(--text-2)', true);
  return steps;
}

/**
 * The chain the editor emits: the base proposal, with the edited chain's target, ceiling
 * and editable objects, and every step in `disabled` switched off. A step switched on
 * again therefore gets the base value back.
 */
export function mergeChain(base: Chain, edited: Chain, disabled: ReadonlySet<string>): Chain {
  const out = cloneJson(base);
  out.target_lufs = edited.target_lufs;
  out.ceiling = edited.ceiling;
  for (const key of EDITABLE_KEYS) {
    const v = edited[key];
    if (v !== undefined && v !== null) out[key] = cloneJson(v);
  }
  for (const key of disabled) {
    if (key === 'dc') out.dc_offset_removal = false;
    else if (key === 'hp') out.highpass_freq = null;
    else if (key === 'click') out.click_repair = false;
    else if (key === 'gate') out.noise_gate_floor = null;
    else if (key === 'sat') out.saturation_drive = 0;
    else if (key === 'mid-blend') out.parallel_mid_blend = false;
    else if (key === 'comp') out.compression = false;
    else if (key in NULLED_OBJECT_KEYS) out[NULLED_OBJECT_KEYS[key]] = null;
  }
  const eq = Array.isArray(base.eq) ? base.eq : [];
  out.eq = cloneJson(eq.filter((_, i) => !disabled.has(`eq-${i}`)));
  return out;
}

export interface ToggleOutcome {
  /** The chain to emit, or null when the switch does nothing (density in streaming mode). */
  chain: Chain | null;
  disabledSteps: ReadonlySet<string>;
}

/** The popover switch of step `key` turned to `on`. */
export function toggleStep(state: EditorState, input: Chain, key: string, on: boolean): ToggleOutcome {
  const { baseChain: base, disabledSteps } = state;
  const emit = (edited: Chain) => ({ chain: mergeChain(base, edited, disabledSteps), disabledSteps });
  if (key === 'density') {
    if (state.streaming) return { chain: null, disabledSteps };
    const dp = { ...(objectAt(input, 'density_push') ?? DEFAULT_DENSITY_PUSH), enabled: on };
    return emit({ ...input, density_push: dp });
  }
  const own = objectAt(input, key);
  if (key === 'finish' && own) return emit({ ...input, finish: { ...own, bypass: !on } });
  if (key === 'pultec' && own) return emit({ ...input, pultec: { ...own, enabled: on, bypass: !on } });
  if (key === 'haas' && own) return emit({ ...input, haas: { ...own, bypass: !on } });
  const next = new Set(disabledSteps);
  if (on) next.delete(key);
  else next.add(key);
  let edited = input;
  if (key === 'sat' && on) edited = { ...input, saturation_drive: base.saturation_drive };
  return { chain: mergeChain(base, edited, next), disabledSteps: next };
}

/** The hint under the strip, or null when no step is switched off through the set. */
export function disabledHint(disabledSteps: ReadonlySet<string>): string | null {
  const n = disabledSteps.size;
  if (n < 1) return null;
  return `${n} step${n > 1 ? 's' : ''} disabled - click to re-open`;
}

export interface SliderDef {
  key: string;
  label: string;
  value: number;
  min: number;
  max: number;
  step: number;
  unit: string;
  format?: (value: number) => string;
}

export type PopoverDef =
  | { kind: 'multi'; key: string; title: string; enabled: boolean; sliders: SliderDef[] }
  | {
      kind: 'param';
      key: string;
      spec: ParameterSpec;
      value: number;
      enabled: boolean;
      hasToggle: boolean;
      typeValue?: string;
    };

const percentText = (v: number) => `${v}%`;

/** Which popover the pill of `step` opens, with the values read from the input chain; null for none. */
export function popoverFor(step: ChainStep, input: Chain): PopoverDef | null {
  const { key, enabled } = step;
  const own = objectAt(input, key);
  if (key === 'pultec' && own) {
    return {
      kind: 'multi',
      key,
      title: 'Pultec',
      enabled,
      sliders: [
        {
          key: 'boost_db',
          label: 'Boost',
          value: numberAt(own, 'boost_db') ?? 0,
          min: 0,
          max: 6,
          step: 0.1,
          unit: 'dB',
        },
      ],
    };
  }
  if (key === 'haas' && own) {
    return {
      kind: 'multi',
      key,
      title: 'Haas',
      enabled,
      sliders: [
        {
          key: 'depth',
          label: 'Depth',
          value: wholePercent(numberAt(own, 'depth') ?? 0),
          min: 0,
          max: 50,
          step: 1,
          unit: '%',
          format: percentText,
        },
      ],
    };
  }
  if (key === 'finish' && own) {
    return {
      kind: 'multi',
      key,
      title: 'Finish',
      enabled,
      sliders: [
        { key: 'body_db', label: 'Body', value: numberAt(own, 'body_db') ?? 0, min: 0, max: 3, step: 0.1, unit: 'dB' },
        { key: 'air_db', label: 'Air', value: numberAt(own, 'air_db') ?? 0, min: 0, max: 3, step: 0.1, unit: 'dB' },
        {
          key: 'width',
          label: 'Width',
          value: wholePercent(numberAt(own, 'width') ?? 0),
          min: 0,
          max: 100,
          step: 1,
          unit: '%',
          format: percentText,
        },
      ],
    };
  }
  if (key === 'pultec' || key === 'haas') return null;
  const spec = parameterSpec(key);
  if (!spec) return null;
  return {
    kind: 'param',
    key,
    spec,
    value: spec.read(input),
    enabled,
    hasToggle: key !== 'limiter' && key !== 'gain',
    typeValue: spec.readType?.(input),
  };
}

/** A multi-slider move: the input chain with that one field of the step's object changed, merged. */
export function multiSliderChange(
  state: EditorState,
  input: Chain,
  stepKey: string,
  sliderKey: string,
  value: number,
): Chain {
  const own = objectAt(input, stepKey) ?? {};
  const percentField = (stepKey === 'haas' && sliderKey === 'depth') || (stepKey === 'finish' && sliderKey === 'width');
  const edited = { ...input, [stepKey]: { ...own, [sliderKey]: percentField ? value / 100 : value } };
  return mergeChain(state.baseChain, edited, state.disabledSteps);
}

/** A parameter slider move: the row's write of the value into the input chain, merged. */
export function parameterChange(state: EditorState, input: Chain, stepKey: string, value: number): Chain {
  const spec = parameterSpec(stepKey);
  const edited = spec ? spec.write(input, value) : input;
  return mergeChain(state.baseChain, edited, state.disabledSteps);
}

/** A saturation type choice, merged. */
export function typeChange(state: EditorState, input: Chain, stepKey: string, type: string): Chain {
  const spec = parameterSpec(stepKey);
  const edited = spec?.writeType ? spec.writeType(input, type) : input;
  return mergeChain(state.baseChain, edited, state.disabledSteps);
}
