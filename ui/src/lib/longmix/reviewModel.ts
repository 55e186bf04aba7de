// The long-mix review model: pure operations on one ReviewDraftState record. Each operation
// takes a record and returns the next one; a refused operation returns the same record.
// Nothing here draws, waits or talks to the engine.

import {
  addMixPoint,
  clampAutomationGain,
  clampAutomationTime,
  createMixAutomation,
  moveMixPointTime,
  removeMixPoint,
  setMixPointGain,
  toggleMixPointLock,
  type MixAutomation,
  type MixPoint,
} from './automation';

export interface LevelChangeEvidence {
  window_seconds: number;
  before_lufs: number;
  after_lufs: number;
  detected_change_db: number;
}

/** One engine LevelChangeSuggestion as the engine sends it. */
export interface LevelChangeSuggestion {
  time_seconds: number;
  kind: string;
  evidence_strength: string; // "strong", "mixed" or "weak"
  evidence: LevelChangeEvidence;
  recommended_adjustment_db: number | null; // within ±2
  active_gain_db: number | null;
}

/** A suggestion with the review's flags (all false when loaded). */
export interface ReviewSuggestion extends LevelChangeSuggestion {
  accepted: boolean;
  deleted: boolean;
  promoted: boolean;
  locked: boolean;
}

export interface SuggestionSet {
  durationSeconds: number;
  suggestions: ReviewSuggestion[]; // addressed by position, which never changes
}

export type PreviewState = 'stale' | 'generating' | 'fresh';

export interface ReviewDraftState {
  previewState: PreviewState;
  auditionStart: number; // s: where the preview window begins
  durationSeconds: number;
  sampleRate: number;
  previewWindowSeconds: number; // 30
  previewPath: string | null;
  originalPreviewPath: string | null;
  manualAutomation: MixAutomation; // the user's own points
  automation: MixAutomation; // merged: what the waveform shows and the render applies
  suggestions: SuggestionSet;
  selectedSuggestion: number | null;
  revision: number; // only grows; raised by every change that outdates a preview
  previewEverGenerated: boolean;
}

export interface MixSection {
  startSeconds: number;
  endSeconds: number;
  source: 'start' | 'manual' | 'auto';
  gainDb?: number;
}

export interface SectionInfo {
  headline: string;
  subline: string;
  gainDb: number;
  evidence: { label: string; value: string }[];
}

export const PREVIEW_WINDOW_SECONDS = 30;

export function createSuggestionSet(durationSeconds: number, list: readonly LevelChangeSuggestion[]): SuggestionSet {
  return {
    durationSeconds,
    suggestions: list.map((s) => ({ ...s, accepted: false, deleted: false, promoted: false, locked: false })),
  };
}

export function createReviewDraftState(durationSeconds: number, sampleRate: number): ReviewDraftState {
  const empty = createMixAutomation(durationSeconds);
  return {
    previewState: 'stale',
    auditionStart: 0,
    durationSeconds,
    sampleRate,
    previewWindowSeconds: PREVIEW_WINDOW_SECONDS,
    previewPath: null,
    originalPreviewPath: null,
    manualAutomation: empty,
    automation: empty,
    suggestions: { durationSeconds, suggestions: [] },
    selectedSuggestion: null,
    revision: 0,
    previewEverGenerated: false,
  };
}

// ---- merging ---------------------------------------------------------------------------------

function hasRecommendation(s: ReviewSuggestion): boolean {
  return typeof s.recommended_adjustment_db === 'number' && Number.isFinite(s.recommended_adjustment_db);
}

function appliedGain(s: ReviewSuggestion): number {
  return s.active_gain_db ?? (s.recommended_adjustment_db as number);
}

/** Accepted, live suggestions with a recommendation strictly inside (0, d), as points. */
export function acceptedPoints(set: SuggestionSet, d: number): MixPoint[] {
  return set.suggestions
    .filter((s) => s.accepted && !s.deleted && hasRecommendation(s) && s.time_seconds > 0 && s.time_seconds < d)
    .map((s) => ({ timeSeconds: s.time_seconds, gainDb: appliedGain(s), locked: s.locked }))
    .filter((p) => Number.isFinite(p.gainDb));
}

/** Accepted points then manual points (a manual point wins at the same time); locks from either. */
export function mergeAutomation(manual: MixAutomation, set: SuggestionSet): MixAutomation {
  const d = manual.durationSeconds;
  const merged = createMixAutomation(d, [...acceptedPoints(set, d), ...manual.points]);
  const lockedTimes = new Set(
    set.suggestions.filter((s) => s.accepted && !s.deleted && s.locked).map((s) => s.time_seconds),
  );
  return {
    ...merged,
    points: merged.points.map((p) => ({ ...p, locked: p.locked || lockedTimes.has(p.timeSeconds) })),
  };
}

/** True when the count or any time or gain differs position by position (locks do not count). */
function pointsChanged(a: MixAutomation, b: MixAutomation): boolean {
  if (a.points.length !== b.points.length) return true;
  return a.points.some((p, i) => p.timeSeconds !== b.points[i].timeSeconds || p.gainDb !== b.points[i].gainDb);
}

function stale(state: ReviewDraftState): ReviewDraftState {
  return { ...state, previewState: 'stale', previewPath: null, originalPreviewPath: null };
}

function outdated(state: ReviewDraftState): ReviewDraftState {
  return stale({ ...state, revision: state.revision + 1 });
}

export function setManualAutomation(state: ReviewDraftState, manual: MixAutomation): ReviewDraftState {
  if (manual === state.manualAutomation) return state;
  const automation = mergeAutomation(manual, state.suggestions);
  const next = { ...state, manualAutomation: manual, automation };
  return pointsChanged(state.automation, automation) ? outdated(next) : next;
}

export interface ReplaceOptions {
  selection?: number | null; // present (null included) replaces the selection
  forced?: boolean; // outdate the preview even when no point moved
}

export function replaceSuggestions(
  state: ReviewDraftState,
  set: SuggestionSet,
  options: ReplaceOptions = {},
): ReviewDraftState {
  const automation = mergeAutomation(state.manualAutomation, set);
  const next: ReviewDraftState = { ...state, suggestions: set, automation };
  if ('selection' in options) next.selectedSuggestion = options.selection ?? null;
  return pointsChanged(state.automation, automation) || options.forced ? outdated(next) : next;
}

function withSuggestion(state: ReviewDraftState, i: number, patch: Partial<ReviewSuggestion>): SuggestionSet {
  const suggestions = state.suggestions.suggestions.map((s, k) => (k === i ? { ...s, ...patch } : s));
  return { ...state.suggestions, suggestions };
}

function liveSuggestion(state: ReviewDraftState, i: number): ReviewSuggestion | null {
  const s = state.suggestions.suggestions[i];
  return s && !s.deleted ? s : null;
}

// ---- suggestion operations -------------------------------------------------------------------

export function loadSuggestions(state: ReviewDraftState, list: readonly LevelChangeSuggestion[]): ReviewDraftState {
  return replaceSuggestions(state, createSuggestionSet(state.durationSeconds, list), { selection: null });
}

export function acceptSuggestion(state: ReviewDraftState, i: number): ReviewDraftState {
  const s = liveSuggestion(state, i);
  if (!s || s.accepted || !hasRecommendation(s)) return state;
  const set = withSuggestion(state, i, {
    accepted: true,
    active_gain_db: clampAutomationGain(s.recommended_adjustment_db as number),
  });
  return replaceSuggestions(state, set, { selection: null });
}

export function acceptAllSuggestions(state: ReviewDraftState): ReviewDraftState {
  let next = state;
  for (let i = 0; i < state.suggestions.suggestions.length; i++) next = acceptSuggestion(next, i);
  return next;
}

export function promoteSuggestion(state: ReviewDraftState, i: number): ReviewDraftState {
  const s = liveSuggestion(state, i);
  if (!s || !hasRecommendation(s) || s.promoted) return state;
  const gain = clampAutomationGain(appliedGain(s));
  let manual: MixAutomation;
  try {
    manual = addMixPoint(state.manualAutomation, { timeSeconds: s.time_seconds, gainDb: gain });
  } catch {
    return state; // a time outside the mix cannot become a point
  }
  const set = withSuggestion(state, i, { accepted: false, promoted: true, active_gain_db: gain });
  return replaceSuggestions({ ...state, manualAutomation: manual }, set, { selection: null, forced: true });
}

export function deleteSuggestion(state: ReviewDraftState, i: number): ReviewDraftState {
  if (!liveSuggestion(state, i)) return state;
  const options: ReplaceOptions = { forced: true };
  if (state.selectedSuggestion === i) options.selection = null;
  return replaceSuggestions(state, withSuggestion(state, i, { deleted: true }), options);
}

export function setSuggestionGain(state: ReviewDraftState, i: number, gain: number): ReviewDraftState {
  const s = liveSuggestion(state, i);
  if (!s || s.locked || !Number.isFinite(gain)) return state;
  const g = clampAutomationGain(gain);
  return replaceSuggestions(state, withSuggestion(state, i, { active_gain_db: g, recommended_adjustment_db: g }), {
    forced: true,
  });
}

export function toggleSuggestionLock(state: ReviewDraftState, i: number): ReviewDraftState {
  const s = liveSuggestion(state, i);
  if (!s) return state;
  return replaceSuggestions(state, withSuggestion(state, i, { locked: !s.locked }));
}

export function selectSuggestion(state: ReviewDraftState, i: number | null): ReviewDraftState {
  if (i !== null && !liveSuggestion(state, i)) return state;
  if (i === state.selectedSuggestion) return state;
  return { ...state, selectedSuggestion: i };
}

// ---- point operations (p indexes the merged automation) ---------------------------------------

/** Index of the first accepted, live suggestion with exactly time t, or -1. */
export function acceptedSuggestionAt(state: ReviewDraftState, t: number): number {
  return state.suggestions.suggestions.findIndex((s) => s.accepted && !s.deleted && s.time_seconds === t);
}

/** Index of the manual point with exactly time t, or -1. */
export function manualPointAt(state: ReviewDraftState, t: number): number {
  return state.manualAutomation.points.findIndex((p) => p.timeSeconds === t);
}

/** The merged point p when it may be edited: present, unlocked, and no locked accepted suggestion at its time. */
function editablePoint(state: ReviewDraftState, p: number): MixPoint | null {
  const point = state.automation.points[p];
  if (!point || point.locked) return null;
  const a = acceptedSuggestionAt(state, point.timeSeconds);
  if (a >= 0 && state.suggestions.suggestions[a].locked) return null;
  return point;
}

export function togglePointLock(state: ReviewDraftState, p: number): ReviewDraftState {
  const point = state.automation.points[p];
  if (!point) return state;
  const m = manualPointAt(state, point.timeSeconds);
  if (m >= 0) {
    const manualAutomation = toggleMixPointLock(state.manualAutomation, m);
    return { ...state, manualAutomation, automation: mergeAutomation(manualAutomation, state.suggestions) };
  }
  const a = acceptedSuggestionAt(state, point.timeSeconds);
  if (a < 0) return state;
  return replaceSuggestions(state, withSuggestion(state, a, { locked: !state.suggestions.suggestions[a].locked }));
}

export function splitBeforePoint(state: ReviewDraftState, p: number): ReviewDraftState {
  const point = editablePoint(state, p);
  if (!point) return state;
  const prev = p > 0 ? state.automation.points[p - 1].timeSeconds : 0;
  const t = Math.floor((prev + point.timeSeconds) / 2);
  if (t <= 0 || t >= state.durationSeconds || t === prev) return state;
  return setManualAutomation(state, addMixPoint(state.manualAutomation, { timeSeconds: t, gainDb: point.gainDb }));
}

export function deletePoint(state: ReviewDraftState, p: number): ReviewDraftState {
  const point = editablePoint(state, p);
  if (!point) return state;
  const m = manualPointAt(state, point.timeSeconds);
  if (m >= 0) {
    let next = setManualAutomation(state, removeMixPoint(state.manualAutomation, m));
    const a = acceptedSuggestionAt(next, point.timeSeconds);
    if (a >= 0) next = deleteSuggestion(next, a);
    return next;
  }
  const first = state.suggestions.suggestions.findIndex((s) => s.time_seconds === point.timeSeconds);
  return first >= 0 ? deleteSuggestion(state, first) : state;
}

export function movePoint(state: ReviewDraftState, p: number, time: number, gain: number): ReviewDraftState {
  const point = editablePoint(state, p);
  if (!point || !Number.isFinite(time) || !Number.isFinite(gain)) return state;
  const d = state.durationSeconds;
  const m = manualPointAt(state, point.timeSeconds);
  if (m >= 0) {
    const clamped = clampAutomationTime(time, d);
    const moved = moveMixPointTime(state.manualAutomation, m, clamped);
    const at = moved.points.findIndex((q) => q.timeSeconds === clamped);
    return setManualAutomation(state, at >= 0 ? setMixPointGain(moved, at, gain) : moved);
  }
  const a = acceptedSuggestionAt(state, point.timeSeconds);
  if (a < 0) return state;
  const set = withSuggestion(state, a, {
    time_seconds: clampAutomationTime(time, d),
    active_gain_db: clampAutomationGain(gain),
  });
  return replaceSuggestions(state, set, { forced: true });
}

// ---- preview ---------------------------------------------------------------------------------

export function setAuditionStart(state: ReviewDraftState, t: number): ReviewDraftState {
  const max = Math.max(0, state.durationSeconds - state.previewWindowSeconds);
  const clamped = Number.isFinite(t) ? Math.min(max, Math.max(0, t)) : 0;
  if (clamped === state.auditionStart) return state;
  return outdated({ ...state, auditionStart: clamped });
}

export function beginPreview(state: ReviewDraftState): ReviewDraftState {
  return { ...state, previewState: 'generating', revision: state.revision + 1 };
}

export function finishPreview(
  state: ReviewDraftState,
  path: string,
  revision: number,
  originalPath?: string | null,
): ReviewDraftState {
  if (revision !== state.revision) return stale(state);
  return {
    ...state,
    previewState: 'fresh',
    previewPath: path,
    originalPreviewPath: originalPath ?? null,
    previewEverGenerated: true,
  };
}

export function markStale(state: ReviewDraftState): ReviewDraftState {
  return stale(state);
}

/** False while generating; true with a fresh preview or when none was ever made. */
export function canRender(state: ReviewDraftState): boolean {
  if (state.previewState === 'generating') return false;
  return state.previewState === 'fresh' || !state.previewEverGenerated;
}

// ---- sections --------------------------------------------------------------------------------

interface SectionEntry {
  time: number;
  source: 'manual' | 'auto';
  gain: number;
}

/**
 * One section per distinct time of the manual points, the merged points and the pending
 * suggestions; a manual entry beats an auto one, otherwise the larger |gain| (then the lower gain)
 * wins. A start section at 0 leads whenever no entry sits at 0.
 */
export function buildSections(
  duration: number,
  mergedPoints: readonly MixPoint[],
  suggestions: readonly ReviewSuggestion[],
  manualPoints: readonly MixPoint[],
): MixSection[] {
  const byTime = new Map<number, SectionEntry>();
  const put = (e: SectionEntry) => {
    const old = byTime.get(e.time);
    if (!old) return void byTime.set(e.time, e);
    if (old.source !== e.source) {
      if (e.source === 'manual') byTime.set(e.time, e);
      return;
    }
    const a = Math.abs(e.gain);
    const b = Math.abs(old.gain);
    if (a > b || (a === b && e.gain < old.gain)) byTime.set(e.time, e);
  };
  for (const p of manualPoints) put({ time: p.timeSeconds, source: 'manual', gain: p.gainDb });
  for (const p of mergedPoints) put({ time: p.timeSeconds, source: 'auto', gain: p.gainDb });
  for (const s of suggestions) {
    if (!s.deleted && !s.accepted)
      put({ time: s.time_seconds, source: 'auto', gain: s.recommended_adjustment_db ?? 0 });
  }
  const entries = [...byTime.values()].sort((a, b) => a.time - b.time);
  const starts: { time: number; source: MixSection['source']; gain?: number }[] = entries;
  if (entries.length === 0 || entries[0].time !== 0) starts.unshift({ time: 0, source: 'start' });
  return starts.map((e, k) => {
    const section: MixSection = {
      startSeconds: e.time,
      endSeconds: k + 1 < starts.length ? starts[k + 1].time : duration,
      source: e.source,
    };
    if (e.source !== 'start') section.gainDb = e.gain;
    return section;
  });
}

function signedDb(x: number): string {
  return (x >= 0 ? '+' : '') + x.toFixed(1) + ' dB';
}

export function startSectionInfo(): SectionInfo {
  return {
    headline: 'This is the starting level.',
    subline: 'The mix begins at this level before any changes take effect.',
    gainDb: 0,
    evidence: [
      { label: 'Source', value: 'Start' },
      { label: 'Baseline', value: '0.0 dB' },
    ],
  };
}

export function manualSectionInfo(g: number): SectionInfo {
  return {
    headline: 'This section is under your control.',
    subline:
      g === 0
        ? 'Your manual point keeps this section at its current level.'
        : 'Your manual point makes this section ' + (g < 0 ? 'quieter' : 'louder') + '.',
    gainDb: g,
    evidence: [
      { label: 'Source', value: 'Manual' },
      { label: 'Applied gain', value: signedDb(g) },
    ],
  };
}

/** A suggestion's section; its gain is the one the master applies once it is accepted (moved
 *  points keep their recommendation in the subline), else the recommendation. */
export function autoSectionInfo(s: ReviewSuggestion): SectionInfo {
  const c = s.evidence?.detected_change_db ?? 0;
  const r = s.recommended_adjustment_db ?? 0;
  const applied = s.accepted ? (s.active_gain_db ?? r) : r;
  return {
    headline:
      c > 0
        ? 'This section plays louder than the surrounding mix.'
        : 'This section plays quieter than the surrounding mix.',
    subline:
      r === 0
        ? 'Suggested move: keep this level.'
        : 'Suggested move: turn this section ' + (r < 0 ? 'down' : 'up') + ' ' + Math.abs(r).toFixed(1) + ' dB.',
    gainDb: applied,
    evidence: [
      { label: 'What changed', value: signedDb(c) },
      { label: 'Source', value: 'Auto' },
      { label: 'Measured window', value: (s.evidence?.window_seconds ?? 0).toFixed(0) + ' sec' },
    ],
  };
}
