// The history of finished masters and renders: a JSON array of records, newest first, at most
// 50, under "velmora-history" in the page's local storage. Also the pure views of it that the
// dashboard shows. No cache: every operation reads the stored text afresh.
import type { Destination } from './settings';

export interface HistoryRecord {
  id: string;
  /** The input's file name. */
  file: string;
  /** ISO-8601 UTC with milliseconds. */
  date: string;
  /** LUFS; null when the source had no measurable loudness (or a stored record lacks it). */
  originalLufs: number | null;
  /** LUFS; null as above. */
  masteredLufs: number | null;
  style: 'aggressive' | 'modern' | 'neutral';
  mode: string;
  destination: Destination | null;
  /** mm:ss or hh:mm:ss. */
  duration: string;
  /** "" until the first export. */
  outPath: string;
  inPath: string;
  report: Record<string, unknown>;
  result: Record<string, unknown>;
  streaming?: boolean;
  automation?: unknown;
  render_id?: number;
  artifactPath?: string;
  [key: string]: unknown;
}

export interface HistoryGroup {
  file: string;
  latest: HistoryRecord;
  runs: HistoryRecord[];
  runCount: number;
}

export interface WeeklyStats {
  count: number;
  /** dB. */
  avgGain: number;
  audioMinutes: number;
}

export const HISTORY_KEY = 'velmora-history';
export const HISTORY_LIMIT = 50;
const WEEK_MS = 604_800_000;
const DAY_MS = 86_400_000;

// ---- records ----

/** mastered - original in dB; null when either loudness is missing. */
export function loudnessGain(r: Pick<HistoryRecord, 'originalLufs' | 'masteredLufs'>): number | null {
  return r.originalLufs === null || r.masteredLufs === null ? null : r.masteredLufs - r.originalLufs;
}

/** "aggressive", "modern" or "neutral" from the loudness gain (0 when unknown) and the proposed saturation drive. */
export function masterStyle(
  originalLufs: number | null,
  masteredLufs: number | null,
  report: unknown,
): HistoryRecord['style'] {
  const gain = loudnessGain({ originalLufs, masteredLufs }) ?? 0;
  const proposed = (report as { proposed?: { saturation_drive?: unknown } } | null)?.proposed;
  const d = proposed?.saturation_drive;
  const drive = typeof d === 'number' ? d : 0;
  if (gain > 10 || drive > 0.22) return 'aggressive';
  if (gain > 6 || drive > 0.12) return 'modern';
  return 'neutral';
}

/** Seconds as mm:ss, or hh:mm:ss from one hour; rounded to whole seconds, halves up. */
export function formatDuration(seconds: number): string {
  const s = Math.max(0, Number.isFinite(seconds) ? Math.floor(seconds + 0.5) : 0);
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const sec = s % 60;
  const two = (n: number) => String(n).padStart(2, '0');
  return h > 0 ? `${two(h)}:${two(m)}:${two(sec)}` : `${two(m)}:${two(sec)}`;
}

/** mm:ss or hh:mm:ss to seconds; any other shape gives 0. */
export function parseDuration(text: string): number {
  const parts = String(text).split(':').map(Number);
  if (parts.length === 2) return parts[0] * 60 + parts[1];
  if (parts.length === 3) return parts[0] * 3600 + parts[1] * 60 + parts[2];
  return 0;
}

// ---- storage ----

function isQuotaError(e: unknown): boolean {
  return typeof DOMException !== 'undefined' && e instanceof DOMException && e.name === 'QuotaExceededError';
}

/** The stored array as it is, records unchecked; [] when absent or unreadable. Writers patch this
 *  list, so a record the page cannot show is kept as it was stored. */
function loadStored(): HistoryRecord[] {
  try {
    const text = window.localStorage.getItem(HISTORY_KEY);
    if (!text) return [];
    const list: unknown = JSON.parse(text);
    return Array.isArray(list) ? (list as HistoryRecord[]) : [];
  } catch {
    return [];
  }
}

const finiteOrNull = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null);
const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

/**
 * A stored value as a record the page can show, or null when it cannot be one (not an object, or
 * no text `id`, `file` or `date`). The numbers that may be missing become null; the text fields a
 * view formats become "" and `report`/`result` {} when absent, so no view meets another type.
 */
export function showableRecord(value: unknown): HistoryRecord | null {
  if (!isObject(value)) return null;
  const { id, file, date } = value;
  if (typeof id !== 'string' || typeof file !== 'string' || typeof date !== 'string') return null;
  const text = (v: unknown) => (typeof v === 'string' ? v : '');
  return {
    ...value,
    id,
    file,
    date,
    originalLufs: finiteOrNull(value.originalLufs),
    masteredLufs: finiteOrNull(value.masteredLufs),
    style: value.style === 'aggressive' || value.style === 'modern' ? value.style : 'neutral',
    mode: text(value.mode),
    destination: typeof value.destination === 'string' ? (value.destination as Destination) : null,
    duration: text(value.duration),
    outPath: text(value.outPath),
    inPath: text(value.inPath),
    report: isObject(value.report) ? value.report : {},
    result: isObject(value.result) ? value.result : {},
  };
}

/** The records the page can show, in stored order; each one it cannot is left out with a warning. */
function showable(list: readonly unknown[]): HistoryRecord[] {
  const shown: HistoryRecord[] = [];
  list.forEach((value, i) => {
    const r = showableRecord(value);
    if (r) shown.push(r);
    else console.warn(`[history] record ${i} skipped: not a record the page can show`);
  });
  return shown;
}

/** The artifact paths of every stored record, those the page cannot show included: the start-up
 *  prune must keep each artifact a record still names. */
export function storedArtifactPaths(): string[] {
  return loadStored().flatMap((r) => (isObject(r) && typeof r.artifactPath === 'string' ? [r.artifactPath] : []));
}

/** The stored records the page can show; [] when absent or unreadable. */
export function loadHistory(): HistoryRecord[] {
  return showable(loadStored());
}

function write(records: HistoryRecord[]): void {
  window.localStorage.setItem(HISTORY_KEY, JSON.stringify(records));
}

/** Stores the list. A full store is recovered from by stripping the long-mix measurements, then by
 *  evicting the oldest records; the caller's list is then replaced in place by what was stored.
 *  False when nothing fits (the stored value and the caller's list stay as they were). Any other
 *  storage error reaches the caller. */
export function saveHistory(records: HistoryRecord[]): boolean {
  try {
    write(records);
    return true;
  } catch (e) {
    if (!isQuotaError(e)) throw e;
  }
  console.warn('[history] quota exceeded, attempting recovery…');
  const stripped = records.map((r) => {
    if (!r.report || typeof r.report !== 'object') return r;
    const report = { ...r.report };
    delete report.streaming_measurements;
    return { ...r, report };
  });
  const attempt = (list: HistoryRecord[]): boolean => {
    try {
      write(list);
      return true;
    } catch (e) {
      if (!isQuotaError(e)) throw e;
      return false;
    }
  };
  if (attempt(stripped)) {
    console.info('[history] recovered by stripping streaming_measurements');
    records.splice(0, records.length, ...stripped);
    return true;
  }
  const kept = stripped.slice();
  while (kept.length > 1) {
    kept.pop();
    if (attempt(kept)) {
      console.info(`[history] recovered by evicting to ${kept.length} records`);
      records.splice(0, records.length, ...kept);
      return true;
    }
  }
  console.error('[history] could not persist history (quota exhausted)');
  return false;
}

/** Puts the record first, keeps the newest 50, stores; returns the showable list as it now stands. */
export function addRecord(record: HistoryRecord): HistoryRecord[] {
  const list = [record, ...loadStored()].slice(0, HISTORY_LIMIT);
  const total = Math.round(JSON.stringify(list).length / 1024);
  const one = Math.round(JSON.stringify(record).length / 1024);
  console.info(`[history] addRecord: total=${total}KB, record=${one}KB, records=${list.length}`);
  saveHistory(list);
  return showable(list);
}

function patch(id: string, change: (r: HistoryRecord) => HistoryRecord): HistoryRecord[] {
  const list = loadStored();
  const i = list.findIndex((r) => isObject(r) && r.id === id);
  if (i >= 0) {
    list[i] = change(list[i]);
    saveHistory(list);
  }
  return showable(list);
}

export function setRecordOutPath(id: string, outPath: string): HistoryRecord[] {
  return patch(id, (r) => ({ ...r, outPath }));
}

export function setRecordRenderId(id: string, renderId: number): HistoryRecord[] {
  return patch(id, (r) => ({ ...r, render_id: renderId }));
}

/** Given null, the record loses its `artifactPath`. */
export function setRecordArtifactPath(id: string, path: string | null): HistoryRecord[] {
  return patch(id, (r) => {
    const next = { ...r };
    if (path === null) delete next.artifactPath;
    else next.artifactPath = path;
    return next;
  });
}

export function clearHistory(): void {
  window.localStorage.removeItem(HISTORY_KEY);
}

// ---- dashboard views ----

function time(date: string): number {
  return Date.parse(date);
}

/** Newest first by date; stable for equal dates. */
function byDateDesc<T>(items: T[], dateOf: (x: T) => string): T[] {
  return items
    .map((x, i) => ({ x, i, t: time(dateOf(x)) }))
    .sort((a, b) => {
      const ta = Number.isNaN(a.t) ? -Infinity : a.t;
      const tb = Number.isNaN(b.t) ? -Infinity : b.t;
      return tb === ta ? a.i - b.i : tb > ta ? 1 : -1;
    })
    .map((e) => e.x);
}

export function groupHistoryByFile(records: HistoryRecord[]): HistoryGroup[] {
  const groups = new Map<string, HistoryRecord[]>();
  for (const r of records) {
    const g = groups.get(r.file);
    if (g) g.push(r);
    else groups.set(r.file, [r]);
  }
  const list = [...groups].map(([file, runs]) => {
    const sorted = byDateDesc(runs, (r) => r.date);
    return { file, latest: sorted[0], runs: sorted, runCount: sorted.length };
  });
  return byDateDesc(list, (g) => g.latest.date);
}

/** The mean loudness gain over the records that have both numbers; 0 when none has. */
export function meanGain(records: readonly Pick<HistoryRecord, 'originalLufs' | 'masteredLufs'>[]): number {
  const gains = records.map(loudnessGain).filter((g): g is number => g !== null);
  return gains.length ? gains.reduce((a, g) => a + g, 0) / gains.length : 0;
}

export function weeklyStats(records: HistoryRecord[], now: number = Date.now()): WeeklyStats {
  const recent = records.filter((r) => {
    const t = time(r.date);
    return !Number.isNaN(t) && now - t < WEEK_MS;
  });
  if (recent.length === 0) return { count: 0, avgGain: 0, audioMinutes: 0 };
  const gain = meanGain(recent);
  const seconds = recent.reduce((a, r) => a + parseDuration(r.duration), 0);
  return { count: recent.length, avgGain: gain, audioMinutes: seconds / 60 };
}

/** "Today, 14:05", "Yesterday, 9:30" or "Mar 3, 9:30", by whole 24-hour periods elapsed. */
export function formatRelativeDate(date: string, now: number = Date.now()): string {
  const d = new Date(date);
  const days = Math.floor((now - d.getTime()) / DAY_MS);
  const t = d.toLocaleTimeString(undefined, { hour: 'numeric', minute: '2-digit' });
  if (days === 0) return `Today, ${t}`;
  if (days === 1) return `Yesterday, ${t}`;
  return `${d.toLocaleDateString(undefined, { month: 'short', day: 'numeric' })}, ${t}`;
}

export function nextTipIndex(index: number, count: number): number {
  return (index + 1) % count;
}

export function publishFileName(key: string, extension: string): string {
  return `corvane-publish-${key}.${extension}`;
}
