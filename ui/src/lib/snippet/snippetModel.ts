// Geometry and texts of the snippet preview: the 10-30 s window over the track, the
// canvas mapping and hit test, and the status and clock texts.

export const MIN_WINDOW_S = 10;
export const MAX_WINDOW_S = 30;
export const DEBOUNCE_MS = 500;
/** Shortest window the engine is asked to render, in seconds. */
export const MIN_RENDER_S = 1;
export const CANVAS_W = 780;
export const CANVAS_H = 110;
export const SOURCE_BARS = 130;
/** How far outside a window edge a press still grabs the handle, in canvas units. */
export const HANDLE_REACH = 12;
/** Narrowest window span used for hit testing, in canvas units. */
export const MIN_DRAWN_WINDOW = 14;

export type DragMode = 'a' | 'b' | 'move' | null;

export interface SnippetWindow {
  start: number;
  end: number;
}

/** The first window: from 0.33 x the duration, 18.6 s long, not past the end; then the window rule. */
export function initialWindow(duration: number): SnippetWindow {
  const start = Math.max(0, duration * 0.33);
  const end = Math.min(start + 18.6, duration);
  return applyWindowRule({ start, end }, duration, null);
}

/**
 * Keeps the window between min(10 s, duration) and 30 s long and inside the track.
 * While the start handle is dragged the start moves; otherwise the end does.
 * Nothing changes while the duration is 0.
 */
export function applyWindowRule(w: SnippetWindow, duration: number, drag: DragMode): SnippetWindow {
  const d = duration;
  if (!(d > 0)) return { ...w };
  const m = Math.min(MIN_WINDOW_S, d);
  let { start, end } = w;
  if (end - start < m) {
    if (drag === 'a') start = end - m;
    else end = start + m;
  }
  if (end - start > MAX_WINDOW_S) {
    if (drag === 'a') start = end - MAX_WINDOW_S;
    else end = start + MAX_WINDOW_S;
  }
  start = Math.max(0, Math.min(start, Math.max(0, d - m)));
  end = Math.min(d, Math.max(end, start + m));
  if (end - start > MAX_WINDOW_S) end = start + MAX_WINDOW_S;
  return { start, end };
}

/** Time in seconds to canvas x (0 while the duration is 0). */
export function timeToX(t: number, duration: number): number {
  return duration > 0 ? (t / duration) * CANVAS_W : 0;
}

/** Canvas x back to time. */
export function xToTime(x: number, duration: number): number {
  return duration > 0 ? (x / CANVAS_W) * duration : 0;
}

/** A pointer's offset from the canvas's left edge in shown pixels, in canvas units. */
export function pointerToCanvasX(offsetPx: number, shownWidthPx: number): number {
  return shownWidthPx > 0 ? (offsetPx * CANVAS_W) / shownWidthPx : 0;
}

/** What a press at canvas x grabs: the start handle, the end handle, the window, or nothing. */
export function hitTest(x: number, w: SnippetWindow, duration: number): DragMode {
  let xa = timeToX(w.start, duration);
  let xb = timeToX(w.end, duration);
  if (xb - xa < MIN_DRAWN_WINDOW) {
    const mid = (xa + xb) / 2;
    xa = mid - MIN_DRAWN_WINDOW / 2;
    xb = mid + MIN_DRAWN_WINDOW / 2;
  }
  const r = Math.min(HANDLE_REACH, (xb - xa) / 3);
  if (x >= xa - HANDLE_REACH && x <= xa + r) return 'a';
  if (x >= xb - r && x <= xb + HANDLE_REACH) return 'b';
  if (x > xa && x < xb) return 'move';
  return null;
}

/** The window after a drag step to pointer time `t`. */
export function dragTo(w: SnippetWindow, mode: DragMode, t: number, offset: number, duration: number): SnippetWindow {
  let next: SnippetWindow;
  if (mode === 'a') next = { start: Math.min(t, w.end), end: w.end };
  else if (mode === 'b') next = { start: w.start, end: Math.max(t, w.start) };
  else if (mode === 'move') {
    const len = w.end - w.start;
    const start = Math.max(0, Math.min(t - offset, duration - len));
    next = { start, end: start + len };
  } else return { ...w };
  return applyWindowRule(next, duration, mode);
}

/** Clock text: whole minutes, ":", seconds with one decimal padded to four characters (65.3 -> 1:05.3). */
export function snippetClock(t: number): string {
  const safe = Number.isFinite(t) ? Math.max(0, t) : 0;
  let minutes = Math.floor(safe / 60);
  let rest = (safe - minutes * 60).toFixed(1);
  // 59.96 s would read 0:60.0; carry into the minutes instead.
  if (rest === '60.0') {
    minutes += 1;
    rest = '0.0';
  }
  return `${minutes}:${rest.padStart(4, '0')}`;
}

/** A progress stage made readable: "density_push" -> "Density Push", "ab_reference" -> "A/B Reference". */
export function readableStage(stage: string): string {
  return stage
    .split('_')
    .map((part) => {
      if (part === 'ab') return 'A/B';
      if (part === 'eq') return 'EQ';
      return part.charAt(0).toUpperCase() + part.slice(1);
    })
    .join(' ');
}

/** Start frame and frame count of a window at a sample rate, each to the nearest whole number. */
export function windowFrames(w: SnippetWindow, sampleRate: number): { startFrame: number; frames: number } {
  return { startFrame: Math.round(w.start * sampleRate), frames: Math.round((w.end - w.start) * sampleRate) };
}

export type Lane = 'src' | 'prev';

/** Position display: the clock of the position within the window and the window length, or "-- / --". */
export function positionText(ready: boolean, lane: Lane, position: number | null, w: SnippetWindow): string {
  if (!ready) return '-- / --';
  const within = position === null ? 0 : lane === 'src' ? Math.max(0, position - w.start) : position;
  return `${snippetClock(within)} / ${(w.end - w.start).toFixed(1)}s`;
}

/** Index into a peak list of `count` entries for bar i of n. */
export function peakIndex(i: number, n: number, count: number): number {
  return Math.floor((i / n) * (count - 1));
}
