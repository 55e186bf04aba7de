// Mix-point automation: the user's gain points over a long mix and their wire form for the
// engine. Every operation returns a new record, or the same record when it refuses.

/** Ramp length (s) and gain limit (dB) that the engine accepts; the wire form always carries them. */
export const AUTOMATION_RAMP_SECONDS = 8;
export const AUTOMATION_MAX_GAIN_DB = 2;

export interface MixPoint {
  timeSeconds: number; // strictly between 0 and the duration
  gainDb: number; // within ±AUTOMATION_MAX_GAIN_DB
  locked: boolean; // refuses moves, splits and deletes
}

export interface MixPointInput {
  timeSeconds: number;
  gainDb: number;
  locked?: boolean;
}

export interface MixAutomation {
  durationSeconds: number;
  points: MixPoint[]; // sorted by time, at most one per time
}

export interface AutomationWire {
  points: { time_seconds: number; gain_db: number }[];
  ramp_seconds: number;
  max_gain_db: number;
}

export const TIME_RANGE_ERROR = 'timeSeconds must be greater than 0 and less than duration';
export const GAIN_FINITE_ERROR = 'gainDb must be finite';

/** g clamped to [-2, 2]. */
export function clampAutomationGain(g: number): number {
  return Math.min(AUTOMATION_MAX_GAIN_DB, Math.max(-AUTOMATION_MAX_GAIN_DB, g));
}

/** t clamped to [e, d - e] with a margin e of at most 1 ms (smaller for very short mixes). */
export function clampAutomationTime(t: number, d: number): number {
  const e = Math.min(0.001, Math.max(0.000001, d / 100000));
  return Math.min(d - e, Math.max(e, t));
}

/**
 * Validates, clamps, de-duplicates (the later point at an identical time wins) and sorts.
 * Throws Error(TIME_RANGE_ERROR) or Error(GAIN_FINITE_ERROR); the caller keeps its record then.
 */
export function normalizeMixPoints(points: readonly MixPointInput[], d: number): MixPoint[] {
  const byTime = new Map<number, MixPoint>();
  for (const p of points) {
    const t = p.timeSeconds;
    if (typeof t !== 'number' || !Number.isFinite(t) || t <= 0 || t >= d) throw new Error(TIME_RANGE_ERROR);
    if (typeof p.gainDb !== 'number' || !Number.isFinite(p.gainDb)) throw new Error(GAIN_FINITE_ERROR);
    byTime.set(t, { timeSeconds: t, gainDb: clampAutomationGain(p.gainDb), locked: p.locked ?? false });
  }
  return [...byTime.values()].sort((a, b) => a.timeSeconds - b.timeSeconds);
}

export function createMixAutomation(d: number, points: readonly MixPointInput[] = []): MixAutomation {
  return { durationSeconds: d, points: normalizeMixPoints(points, d) };
}

/** Adds (or replaces at an identical time) a point; an unspecified lock inherits the replaced point's. */
export function addMixPoint(a: MixAutomation, point: MixPointInput): MixAutomation {
  const existing = a.points.find((p) => p.timeSeconds === point.timeSeconds);
  const locked = point.locked ?? existing?.locked ?? false;
  return { ...a, points: normalizeMixPoints([...a.points, { ...point, locked }], a.durationSeconds) };
}

export function moveMixPointTime(a: MixAutomation, i: number, t: number): MixAutomation {
  if (!a.points[i]) return a;
  const points = a.points.map((p, k) =>
    k === i ? { ...p, timeSeconds: clampAutomationTime(t, a.durationSeconds) } : p,
  );
  return { ...a, points: normalizeMixPoints(points, a.durationSeconds) };
}

export function setMixPointGain(a: MixAutomation, i: number, g: number): MixAutomation {
  if (!a.points[i]) return a;
  const points = a.points.map((p, k) => (k === i ? { ...p, gainDb: g } : p));
  return { ...a, points: normalizeMixPoints(points, a.durationSeconds) };
}

export function removeMixPoint(a: MixAutomation, i: number): MixAutomation {
  if (!a.points[i]) return a;
  return { ...a, points: a.points.filter((_, k) => k !== i) };
}

export function toggleMixPointLock(a: MixAutomation, i: number): MixAutomation {
  if (!a.points[i]) return a;
  return { ...a, points: a.points.map((p, k) => (k === i ? { ...p, locked: !p.locked } : p)) };
}

/** The engine's AutomationSpec: always ramp 8 s and limit 2 dB, the only constants it accepts. */
export function automationToWire(a: MixAutomation): AutomationWire {
  return {
    points: a.points.map((p) => ({ time_seconds: p.timeSeconds, gain_db: p.gainDb })),
    ramp_seconds: AUTOMATION_RAMP_SECONDS,
    max_gain_db: AUTOMATION_MAX_GAIN_DB,
  };
}
