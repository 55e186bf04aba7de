// The two findings lists of the result screen: what the analysis found (problems from
// the report) and what the chain did (the applied processing-log steps in plain words).
import { oneDecimal } from '../chain/textForms';

export type Polarity = 'problem' | 'positive' | 'action';

export interface Finding {
  polarity: Polarity;
  headline: string;
  detail: string;
}

type Json = Record<string, unknown>;

export const problemHeadlines: Readonly<Record<string, string>> = {
  clipped_source: 'Source mix is clipped',
  dc_offset: 'DC offset present',
  rumble: 'Sub-bass rumble',
  harshness: 'Harshness in the 1.5-6 kHz zone',
  thin_mids: 'Thin mid-range',
  mono_compatibility: 'Weak mono compatibility',
  surface_noise: 'Surface noise',
};

/** The text with one trailing ".0" removed ("350.0" -> "350"). */
export function trimPointZero(text: string): string {
  return text.endsWith('.0') ? text.slice(0, -2) : text;
}

/** A number text written in shortest form ("-3.0" -> "-3"). */
function shortest(text: string): string {
  const n = Number(text);
  return Number.isFinite(n) ? String(n) : text;
}

/** A number text made positive and written in shortest form ("-3.0" -> "3"). */
function magnitude(text: string): string {
  const n = Number(text);
  return Number.isFinite(n) ? String(Math.abs(n)) : text;
}

/** "What we found": one finding per problem, a quiet-master warning, or two positive findings. */
export function problemFindings(report: Json): Finding[] {
  const out: Finding[] = [];
  const problems = Array.isArray(report.problems) ? report.problems : [];
  for (const p of problems) {
    const problem = (p && typeof p === 'object' ? p : {}) as Json;
    const type = typeof problem.type === 'string' ? problem.type : '';
    out.push({
      polarity: 'problem',
      headline: Object.hasOwn(problemHeadlines, type) ? problemHeadlines[type] : 'Issue detected',
      detail: typeof problem.detail === 'string' ? problem.detail : '',
    });
  }
  const target = report.analyzed_target_lufs;
  const lufs = report.lufs;
  const hasLufs = typeof lufs === 'number' && Number.isFinite(lufs);
  if (typeof target === 'number' && hasLufs) {
    const gap = target - (lufs as number);
    if (gap >= 2) {
      out.push({
        polarity: 'problem',
        headline: 'Quiet master',
        detail: `${oneDecimal(lufs as number)} LUFS - ${gap.toFixed(0)} LU below your ${target} LUFS target`,
      });
    }
  }
  if (out.length === 0) {
    out.push({
      polarity: 'positive',
      headline: 'Tonal balance healthy',
      detail: 'No mud, harshness, or clipping detected',
    });
    // A silent source has no loudness to report; the finding then says so instead of a number.
    out.push({
      polarity: 'positive',
      headline: 'Loudness near target',
      detail: hasLufs ? `${oneDecimal(lufs as number)} LUFS measured` : 'No loudness measured (silent source)',
    });
  }
  return out;
}

interface StepPattern {
  re: RegExp;
  when?: (m: RegExpMatchArray) => boolean;
  headline: (m: RegExpMatchArray) => string;
  detail: (m: RegExpMatchArray) => string;
}

const fixed = (text: string) => () => text;

export const stepPatterns: readonly StepPattern[] = [
  {
    re: /^Parametric cut ([-\d.]+)dB @ ([\d.]+)Hz$/,
    when: (m) => Number(m[1]) < 0,
    headline: (m) => `Cut ${magnitude(m[1])} dB at ${trimPointZero(m[2])} Hz`,
    detail: (m) => {
      const f = Number(m[2]);
      if (f < 1200) return 'Low-mid cleanup - this is where vocal mud usually lives';
      if (f < 6000) return 'Taming harshness in the presence zone';
      return 'Reducing fizz up top';
    },
  },
  {
    re: /^Parametric cut ([-\d.]+)dB @ ([\d.]+)Hz$/,
    headline: (m) => `Lift ${shortest(m[1])} dB at ${trimPointZero(m[2])} Hz`,
    detail: (m) => (Number(m[2]) >= 8000 ? 'Air and brightness up top' : 'Bringing this region forward'),
  },
  {
    re: /^DC offset removal$/,
    headline: fixed('DC offset removed'),
    detail: fixed('Protects the limiter from lopsided waveforms'),
  },
  {
    re: /^High-pass (\d+)Hz$/,
    headline: (m) => `High-pass at ${m[1]} Hz`,
    detail: fixed('Rumble below the music removed'),
  },
  {
    re: /^Mono bass \((\d+)Hz\)$/,
    headline: (m) => `Bass centered below ${m[1]} Hz`,
    detail: fixed('Keeps low end solid on club systems and in mono'),
  },
  {
    re: /^Kick transient shape/,
    headline: fixed('Kick transients shaped'),
    detail: fixed('More punch without more volume'),
  },
  {
    re: /^Sub shelf \+?([-\d.]+)dB @ ([\d.]+)Hz$/,
    headline: (m) => `Sub shelf ${m[1]} dB at ${trimPointZero(m[2])} Hz`,
    detail: fixed('Weight in the low end'),
  },
  {
    re: /^Mid body bell \+?([-\d.]+)dB @ ([\d.]+)Hz$/,
    headline: (m) => `Mid body ${m[1]} dB at ${trimPointZero(m[2])} Hz`,
    detail: fixed('Fills out thin mids'),
  },
  {
    re: /^High shelf \+?([-\d.]+)dB @ ([\d.]+)Hz$/,
    headline: (m) => `High shelf ${m[1]} dB at ${trimPointZero(m[2])} Hz`,
    detail: fixed('Air and brightness'),
  },
  {
    re: /^Presence bell \+?([-\d.]+)dB @ ([\d.]+)Hz$/,
    headline: (m) => `Presence ${m[1]} dB at ${trimPointZero(m[2])} Hz`,
    detail: fixed('Brings vocals and leads forward'),
  },
  { re: /^Hat de-esser/, headline: fixed('Hi-hat de-esser'), detail: fixed('Tames spitty hats and cymbals') },
  {
    re: /^Hat shelf ([-\d.]+)dB @ ([\d.]+)Hz$/,
    headline: (m) => `Hat shelf ${m[1]} dB at ${trimPointZero(m[2])} Hz`,
    detail: fixed('Reins in harsh top end'),
  },
  {
    re: /^(\w+) saturation (\d+)%$/,
    headline: (m) => `${m[1]} saturation`,
    detail: fixed('Harmonics that help the mix translate on small speakers'),
  },
  {
    re: /^Parallel mid-range blend$/,
    headline: fixed('Parallel mid-range saturation'),
    detail: fixed('Body in the mids without losing dynamics'),
  },
  {
    re: /^FET compression ([\d.]+):1 @ ([-\d.]+)dB$/,
    headline: (m) => `Compression ${m[1]}:1`,
    detail: fixed('Glues the mix, evens out level jumps'),
  },
  {
    re: /^Density push/,
    headline: fixed('Density push'),
    detail: fixed('Quiet details lifted, loudness up without squashing transients'),
  },
  {
    re: /^Stereo width ([\d.]+)$/,
    headline: (m) => `Stereo width ${m[1]}`,
    detail: fixed('Adjusts how wide the master feels'),
  },
  {
    re: /^Adaptive LUFS target/,
    headline: fixed('Loudness target backed off'),
    detail: fixed('Protects transients instead of chasing the number'),
  },
  {
    re: /^Peak limiter \(ceiling ([-\d.]+) dBTP\)$/,
    headline: fixed('Peak limiting'),
    detail: (m) => `Peaks held at ${m[1]} dBTP - safe for streaming`,
  },
  { re: /^Pultec LF/, headline: fixed('Pultec low-end shelf'), detail: fixed('Gentle boost for thin low end') },
  { re: /^Haas/, headline: fixed('Stereo widening'), detail: fixed('Short side-chain comb for narrower mixes') },
];

const FINISH_STEP = /^Finish (Body|Presence|Air|Warmth|Width)/;

/** "What we did": the applied log steps in order, Finish tone steps gathered into one action at the end. */
export function actionFindings(processingLog: unknown): Finding[] {
  const out: Finding[] = [];
  const finishWords: string[] = [];
  const log = Array.isArray(processingLog) ? processingLog : [];
  for (const entry of log) {
    if (!entry || typeof entry !== 'object') continue;
    const e = entry as Json;
    if (e.applied !== true) continue;
    const step = typeof e.step === 'string' ? e.step : String(e.step ?? '');
    const finish = FINISH_STEP.exec(step);
    if (finish) {
      finishWords.push(finish[1].toLowerCase());
      continue;
    }
    let finding: Finding = { polarity: 'action', headline: step, detail: '' };
    for (const p of stepPatterns) {
      const m = step.match(p.re);
      if (m && (!p.when || p.when(m))) {
        finding = { polarity: 'action', headline: p.headline(m), detail: p.detail(m) };
        break;
      }
    }
    out.push(finding);
  }
  if (finishWords.length > 0) {
    out.push({ polarity: 'action', headline: 'Finish tone shaping', detail: finishWords.join(', ') });
  }
  return out;
}

/** A master that the engine could not push to its target without flattening the peaks; none otherwise. */
export function targetFindings(result: Json): Finding[] {
  const missed = result.target_not_reached;
  if (!missed || typeof missed !== 'object') return [];
  const m = missed as Json;
  const n = (k: string) => (typeof m[k] === 'number' ? (m[k] as number) : NaN);
  return [
    {
      polarity: 'problem',
      headline: 'Loudness target not reached',
      detail: `${oneDecimal(n('mastered_lufs'))} LUFS - ${oneDecimal(n('short_by_lu'))} LU short of your ${n('target_lufs')} LUFS target; more would flatten the peaks`,
    },
  ];
}

/** Both lists for a result and its report; a missed target replaces the "near target" finding. */
export function buildFindings(report: Json, result: Json): { found: Finding[]; done: Finding[] } {
  const missed = targetFindings(result);
  const found = problemFindings(report).filter((f) => missed.length === 0 || f.headline !== 'Loudness near target');
  return { found: [...missed, ...found], done: actionFindings(result.processing_log) };
}

/** Up to five mood tags for publishing, from the report's rhythm features; none without them. */
export function moodTagsFromRhythm(rhythm: unknown): string[] {
  if (!rhythm || typeof rhythm !== 'object') return [];
  const r = rhythm as Json;
  const n = (k: string) => (typeof r[k] === 'number' ? (r[k] as number) : NaN);
  const tags: string[] = [];
  if (n('beat_strength') > 0.7) tags.push('driving');
  if (n('beat_strength') < 0.3) tags.push('minimal');
  if (n('onset_density') > 0.7) tags.push('energetic');
  if (n('onset_density') < 0.3) tags.push('sparse');
  if (n('rhythm_regularity') < 0.3) tags.push('experimental');
  if (n('bpm') > 135) tags.push('fast');
  if (n('bpm') < 110) tags.push('downtempo');
  return tags.slice(0, 5);
}

/** The publish dialog's default title: the file name without a final audio extension. */
export function defaultPublishTitle(file: string): string {
  return file.replace(/\.(wav|mp3|aif|aiff|flac)$/i, '');
}

/** The master's true peak in dB, or null when the linear peak is not above 0. */
export function truePeakDb(masteredPeak: unknown): number | null {
  return typeof masteredPeak === 'number' && masteredPeak > 0 ? 20 * Math.log10(masteredPeak) : null;
}
