import { describe, expect, it } from 'vitest';
import { formatClock } from '../chain/textForms';
import { formatMinSec } from './clock';
import {
  loadErrorText,
  automationCurvePath,
  automationPointsWithBaseline,
  barLayout,
  formatLabel,
  formatStat,
  markerPosition,
  peakScale,
  pointerTime,
  selectionBand,
} from './waveformPlayerModel';

describe('bars', () => {
  it('peak scale is the largest peak of both lanes, or 1', () => {
    expect(peakScale([0.2, 0.4], [0.8])).toBe(0.8);
    expect(peakScale([], null)).toBe(1);
    expect(peakScale([0, 0], [0])).toBe(1);
  });

  it('lays out bars with a 1 px gap, min height 2, centred on 60', () => {
    const bars = barLayout([0, 0.5, 1, 2], 103, 1);
    expect(bars.map((b) => b.x)).toEqual([0, 26, 52, 78]);
    expect(bars.map((b) => b.h)).toEqual([2, 58, 116, 116]);
    expect(bars[2].y).toBe(2);
    expect(bars[0].radius).toBe(1);
  });

  it('pointer time clamps to the canvas', () => {
    expect(pointerTime(-5, 10, 200, 60)).toBe(0);
    expect(pointerTime(110, 10, 200, 60)).toBe(30);
    expect(pointerTime(999, 10, 200, 60)).toBe(60);
  });
});

describe('automation layer', () => {
  const spec = {
    points: [
      { time_seconds: 50, gain_db: -2 },
      { time_seconds: -1, gain_db: 1 },
      { time_seconds: 20, gain_db: 1 },
    ],
    ramp_seconds: 8,
    max_gain_db: 2,
  };

  it('baseline first, then finite positive times ascending', () => {
    expect(automationPointsWithBaseline(spec)).toEqual([
      { timeSeconds: 0, gainDb: 0, baseline: true },
      { timeSeconds: 20, gainDb: 1 },
      { timeSeconds: 50, gainDb: -2 },
    ]);
  });

  it('curve holds then ramps after each point, ending at 1000', () => {
    const pts = automationPointsWithBaseline(spec);
    expect(automationCurvePath(pts, 100, spec)).toBe('M 0 75 L 200 75 L 280 51 L 500 51 L 580 123 L 1000 123');
  });

  it('selection band runs to the next point or the end; markers sit in percent and px', () => {
    const pts = automationPointsWithBaseline(spec);
    expect(selectionBand(pts, 0, 100)).toBeNull();
    expect(selectionBand(pts, 1, 100)).toEqual({ x0: 200, x1: 500 });
    expect(selectionBand(pts, 2, 100)).toEqual({ x0: 500, x1: 1000 });
    expect(markerPosition(pts[2], 100, 2)).toEqual({ leftPct: 50, topPx: 123 * 0.8 });
  });
});

describe('texts', () => {
  it.each([
    [44100, 24, '44.1 kHz / 24 bit'],
    [48000, 16, '48 kHz / 16 bit'],
    [null, 24, '- kHz / 24 bit'],
  ])('format label %s', (rate, bits, want) => expect(formatLabel(rate, bits)).toBe(want));

  it('statistics and m:ss', () => {
    expect(formatStat(null)).toBe('-');
    expect(formatStat(-14.04)).toBe('-14.0');
    expect(formatMinSec(75.4)).toBe('1:15');
    expect(formatMinSec(3725)).toBe('62:05');
  });

  it.each([359.6, 539.5, 539.49, 0.4, 3599.4])('a time of %s s reads the same whole second in m:ss and mm:ss', (t) => {
    const [m, s] = formatMinSec(t).split(':').map(Number);
    const [mm, ss] = formatClock(t).split(':').map(Number);
    expect([m, s]).toEqual([mm, ss]);
  });
});

describe('loadErrorText', () => {
  const lanes = (errorA: string | null, errorB: string | null, availableA: boolean, availableB: boolean) => ({
    errorA,
    errorB,
    availableA,
    availableB,
  });
  it.each([
    ['both lanes play', lanes(null, null, true, true), null],
    [
      'the load failed as a whole',
      lanes('no output device', null, false, false),
      "Couldn't load the audio: no output device",
    ],
    ['neither lane decoded', lanes('bad a', 'bad b', false, false), "Couldn't load the audio: bad b"],
    ['the master failed', lanes(null, 'unreadable', true, false), "The master can't be played: unreadable"],
    ['the original failed', lanes('unreadable', null, false, true), "The original can't be played: unreadable"],
    ['no audio and no reason', lanes(null, null, false, false), null],
  ])('%s', (_n, l, want) => expect(loadErrorText(l)).toBe(want));
});
