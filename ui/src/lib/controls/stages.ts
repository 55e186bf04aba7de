// Stage lists and labels of the progress screens, and the state of each dot of the pipeline.

export const analysisStages = ['reading', 'measuring_loudness', 'spectral_balance', 'rhythm_and_genre', 'proposing'];
export const measureStages = ['measuring'];
export const masterStages = [
  'reading',
  'corrections',
  'eq',
  'saturation',
  'compression',
  'density_push',
  'stereo',
  'limiting',
  'normalizing',
  'writing',
  'ab_reference',
];
export const renderStages = ['rendering', 'ab_reference', 'complete'];

/** Short labels under the pipeline's dots. */
export const stageLabels: Readonly<Record<string, string>> = {
  reading: 'Read',
  measuring_loudness: 'Loudness',
  spectral_balance: 'Spectrum',
  rhythm_and_genre: 'Rhythm + genre',
  measuring: 'Measure',
  proposing: 'Propose',
  corrections: 'Correct',
  eq: 'EQ',
  saturation: 'Saturate',
  compression: 'Compress',
  density_push: 'Density',
  stereo: 'Stereo',
  limiting: 'Limit',
  normalizing: 'Normalize',
  writing: 'Write',
  rendering: 'Render',
  ab_reference: 'A/B ref',
  complete: 'Complete',
  cleanup: 'Clean up',
};

/** Headlines of the analysing screen. */
export const analysisHeadlines: Readonly<Record<string, string>> = {
  starting: 'Starting…',
  reading: 'Reading audio',
  measuring_loudness: 'Measuring loudness',
  spectral_balance: 'Analyzing spectrum',
  rhythm_and_genre: 'Analyzing rhythm and genre',
  measuring: 'Measuring full mix',
  proposing: 'Proposing chain',
};

/** Headlines of the mastering screen. */
export const masterHeadlines: Readonly<Record<string, string>> = {
  starting: 'Starting…',
  reading: 'Reading audio',
  corrections: 'Applying corrections',
  eq: 'EQ',
  saturation: 'Saturation',
  compression: 'Compression',
  density_push: 'Density push',
  stereo: 'Stereo field',
  limiting: 'Limiting',
  normalizing: 'Normalizing',
  writing: 'Writing file',
  rendering: 'Rendering master',
  ab_reference: 'Writing A/B reference',
  complete: 'Complete',
};

/** "density_push" -> "Density Push". */
export function titleCaseStage(stage: string): string {
  return stage
    .split('_')
    .map((w) => (w ? w[0].toUpperCase() + w.slice(1) : w))
    .join(' ');
}

function own(table: Readonly<Record<string, string>> | undefined, key: string): string | undefined {
  return table && Object.prototype.hasOwnProperty.call(table, key) ? table[key] : undefined;
}

/** The first table that knows the stage, else the title-cased stage. */
export function labelFor(stage: string, ...tables: (Readonly<Record<string, string>> | undefined)[]): string {
  for (const t of tables) {
    const v = own(t, stage);
    if (v !== undefined) return v;
  }
  return titleCaseStage(stage);
}

export type StageState = 'pending' | 'active' | 'done';

/** The state of each stage of `stages` while `current` runs (null: nothing started yet; a stage
 *  outside the list: everything done). */
export function stageStates(stages: readonly string[], current: string | null): StageState[] {
  if (current === null) return stages.map(() => 'pending');
  const c = stages.indexOf(current);
  if (c < 0) return stages.map(() => 'done');
  return stages.map((_, s) => (s < c ? 'done' : s === c ? 'active' : 'pending'));
}

/** The text after the last "/" or "\" of a path. */
export function fileBaseName(path: string): string {
  const i = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  return path.slice(i + 1);
}
