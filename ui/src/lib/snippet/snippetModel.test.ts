import { describe, expect, it } from 'vitest';
import {
  dragTo,
  hitTest,
  initialWindow,
  positionText,
  readableStage,
  snippetClock,
  timeToX,
  windowFrames,
} from './snippetModel';

const close = (w: { start: number; end: number }, start: number, end: number) => {
  expect(w.start).toBeCloseTo(start, 9);
  expect(w.end).toBeCloseTo(end, 9);
};

describe('window', () => {
  it.each([
    [200, 66, 84.6],
    [60, 19.8, 38.4],
    [20, 6.6, 20],
    [12, 2, 12],
    [8, 0, 8],
  ])('a %s s track opens with %s..%s s', (d, start, end) => close(initialWindow(d), start, end));

  it('keeps at least 10 s when the end handle is dragged to 5 s past the start', () => {
    close(dragTo({ start: 50, end: 70 }, 'b', 55, 0, 200), 50, 60);
  });

  it('keeps at most 30 s ending where the end was when the start handle is dragged 40 s before it', () => {
    close(dragTo({ start: 50, end: 70 }, 'a', 30, 0, 200), 40, 70);
  });

  it('stops a moved window at the end of the track', () => {
    close(dragTo({ start: 50, end: 70 }, 'move', 500, 5, 200), 180, 200);
    close(dragTo({ start: 50, end: 70 }, 'move', -50, 5, 200), 0, 20);
  });
});

describe('hit test', () => {
  const d = 200;
  const w = { start: 50, end: 80 };
  const xa = timeToX(50, d);
  const xb = timeToX(80, d);
  it.each([
    [xa - 12, 'a'],
    [xa + 11, 'a'],
    [(xa + xb) / 2, 'move'],
    [xb - 11, 'b'],
    [xb + 12, 'b'],
    [xb + 13, null],
    [xa - 13, null],
  ])('x %s grabs %s', (x, want) => expect(hitTest(x, w, d)).toBe(want));

  it('widens a narrow window to 14 units for hitting', () => {
    // A 10 s window on a 2 h track is under 1.1 units wide.
    const narrow = { start: 3600, end: 3610 };
    const mid = timeToX(3605, 7200);
    expect(hitTest(mid + 7 + 11.9, narrow, 7200)).toBe('b');
    expect(hitTest(mid + 7 + 12.1, narrow, 7200)).toBeNull();
  });
});

describe('texts', () => {
  it.each([
    [65.3, '1:05.3'],
    [0, '0:00.0'],
    [9.96, '0:10.0'],
    [59.97, '1:00.0'],
  ])('clock of %s is %s', (t, want) => expect(snippetClock(t)).toBe(want));

  it.each([
    ['density_push', 'Density Push'],
    ['ab_reference', 'A/B Reference'],
    ['eq', 'EQ'],
    ['reading', 'Reading'],
  ])('stage %s reads %s', (s, want) => expect(readableStage(s)).toBe(want));

  it('shows the position within the window per lane, or dashes', () => {
    const w = { start: 60, end: 78.6 };
    expect(positionText(false, 'src', 70, w)).toBe('-- / --');
    expect(positionText(true, 'src', 65.3, w)).toBe('0:05.3 / 18.6s');
    expect(positionText(true, 'src', 50, w)).toBe('0:00.0 / 18.6s');
    expect(positionText(true, 'prev', 3, w)).toBe('0:03.0 / 18.6s');
  });

  it('turns the window into frames at the sample rate', () => {
    expect(windowFrames({ start: 66, end: 84.6 }, 44100)).toEqual({ startFrame: 2910600, frames: 820260 });
  });
});
