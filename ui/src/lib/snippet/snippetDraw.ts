// Drawing of the snippet preview's canvas (780 x 110 units): the source bars, the shade
// outside the window, the preview bars inside it, the two handles and the play line.
import type { SnippetController } from './snippetController.svelte';
import { CANVAS_H, CANVAS_W, SOURCE_BARS, peakIndex, timeToX } from './snippetModel';

/** Draws the dialog's whole state. `accent` is the inherited accent token, or empty. */
export function drawSnippet(ctx: CanvasRenderingContext2D, s: SnippetController, accentToken: string): void {
  const accent = accentToken.trim() || '#4bb8b0';
  const d = s.duration;
  ctx.clearRect(0, 0, CANVAS_W, CANVAS_H);

  // 1. Source bars.
  const peaks = s.sourcePeaks;
  const barW = Math.max(1, CANVAS_W / SOURCE_BARS - 1);
  ctx.fillStyle = s.lane === 'src' ? '#3a3a3f' : '#2b2b2f';
  for (let i = 0; i < SOURCE_BARS; i++) {
    const amp = peaks && peaks.length > 0 ? Math.abs(peaks[peakIndex(i, SOURCE_BARS, peaks.length)] ?? 0) : 0.2;
    const h = Math.max(2, amp * CANVAS_H * 0.85);
    ctx.fillRect((i / SOURCE_BARS) * CANVAS_W + 0.5, (CANVAS_H - h) / 2, barW, h);
  }

  // 2. Shade outside the window, tint inside it.
  const xa = timeToX(s.window.start, d);
  const xb = timeToX(s.window.end, d);
  ctx.fillStyle = 'rgba(0, 0, 0, 0.55)';
  ctx.fillRect(0, 0, xa, CANVAS_H);
  ctx.fillRect(xb, 0, CANVAS_W - xb, CANVAS_H);
  ctx.save();
  ctx.globalAlpha = 0.1;
  ctx.fillStyle = accent;
  ctx.fillRect(xa, 0, xb - xa, CANVAS_H);
  ctx.restore();

  // 3. Preview bars inside the window.
  const prev = s.previewPeaks;
  if (s.lane === 'prev' && prev && prev.length > 0) {
    const ww = xb - xa;
    const count = Math.max(8, Math.min(prev.length, Math.floor(ww / 2)));
    const w = Math.max(1, ww / count - 0.5);
    ctx.fillStyle = accent;
    for (let i = 0; i < count; i++) {
      const amp = Math.abs(prev[peakIndex(i, count, prev.length)] ?? 0);
      const h = Math.max(2, amp * CANVAS_H * 0.85);
      ctx.fillRect(xa + (i / count) * ww, (CANVAS_H - h) / 2, w, h);
    }
  }

  // 4. Handles.
  const handle = (x: number, which: 'a' | 'b') => {
    const active = s.drag === which || s.hover === which;
    ctx.save();
    ctx.fillStyle = accent;
    ctx.globalAlpha = active ? 1 : 0.75;
    ctx.fillRect(x - 0.5, 0, 1, CANVAS_H);
    ctx.globalAlpha = 1;
    const pw = active ? 9 : 7;
    const ph = 26;
    const top = (CANVAS_H - ph) / 2;
    ctx.beginPath();
    if (typeof ctx.roundRect === 'function') ctx.roundRect(x - pw / 2, top, pw, ph, pw / 2);
    else ctx.rect(x - pw / 2, top, pw, ph);
    ctx.fill();
    ctx.fillStyle = 'rgba(0, 0, 0, 0.45)';
    for (const dy of [-4, 0, 4]) ctx.fillRect(x - pw / 2 + 2, CANVAS_H / 2 + dy - 0.5, pw - 4, 1);
    ctx.restore();
  };
  handle(xa, 'a');
  handle(xb, 'b');

  // 5. Play line.
  if (s.status === 'ready' && s.position !== null) {
    const t = s.lane === 'src' ? s.position : s.window.start + s.position;
    ctx.save();
    ctx.globalAlpha = 0.9;
    ctx.fillStyle = '#ffffff';
    ctx.fillRect(timeToX(t, d) - 0.75, 0, 1.5, CANVAS_H);
    ctx.restore();
  }
}

/** The canvas cursor for the hover or drag state. */
export function snippetCursor(s: SnippetController): string {
  if (s.drag === 'move') return 'grabbing';
  const mode = s.drag ?? s.hover;
  if (mode === 'a' || mode === 'b') return 'ew-resize';
  if (mode === 'move') return 'grab';
  return 'crosshair';
}
