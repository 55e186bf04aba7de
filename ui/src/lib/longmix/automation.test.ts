import { describe, expect, it } from 'vitest';
import {
  addMixPoint,
  automationToWire,
  clampAutomationTime,
  createMixAutomation,
  moveMixPointTime,
  normalizeMixPoints,
  removeMixPoint,
  setMixPointGain,
  toggleMixPointLock,
  GAIN_FINITE_ERROR,
  TIME_RANGE_ERROR,
} from './automation';

describe('normalizeMixPoints', () => {
  it('keeps the later of two points at the same time, clamps gains and sorts', () => {
    const pts = normalizeMixPoints(
      [
        { timeSeconds: 90, gainDb: 3.5 },
        { timeSeconds: 60, gainDb: 1 },
        { timeSeconds: 60, gainDb: -1, locked: true },
      ],
      120,
    );
    expect(pts).toEqual([
      { timeSeconds: 60, gainDb: -1, locked: true },
      { timeSeconds: 90, gainDb: 2, locked: false },
    ]);
  });

  it.each([
    [0, 1, TIME_RANGE_ERROR],
    [120, 1, TIME_RANGE_ERROR],
    [-5, 1, TIME_RANGE_ERROR],
    [Number.NaN, 1, TIME_RANGE_ERROR],
    [10, Number.POSITIVE_INFINITY, GAIN_FINITE_ERROR],
    [10, Number.NaN, GAIN_FINITE_ERROR],
  ])('time %s gain %s fails with %s', (t, g, msg) => {
    expect(() => normalizeMixPoints([{ timeSeconds: t, gainDb: g }], 120)).toThrow(msg);
  });
});

describe('clampAutomationTime', () => {
  it.each([
    [3600, -1, 0.001],
    [3600, 4000, 3599.999],
    [50, 0, 0.0005],
    [50, 60, 49.9995],
    [50, 25, 25],
  ])('duration %s, t %s -> %s', (d, t, want) => {
    expect(clampAutomationTime(t, d)).toBeCloseTo(want, 9);
  });
});

describe('point operations', () => {
  const base = createMixAutomation(300, [
    { timeSeconds: 60, gainDb: 1, locked: true },
    { timeSeconds: 120, gainDb: -1 },
  ]);

  it('addMixPoint at a locked point without a lock of its own keeps the lock', () => {
    const a = addMixPoint(base, { timeSeconds: 60, gainDb: -0.5 });
    expect(a.points[0]).toEqual({ timeSeconds: 60, gainDb: -0.5, locked: true });
    expect(a.points).toHaveLength(2);
  });

  it('moving a point past its neighbour swaps their places', () => {
    const a = moveMixPointTime(base, 0, 200);
    expect(a.points.map((p) => p.timeSeconds)).toEqual([120, 200]);
    expect(a.points[1].locked).toBe(true);
  });

  it('moving past the end clamps inside the mix', () => {
    expect(moveMixPointTime(base, 1, 1e9).points[1].timeSeconds).toBeCloseTo(299.999, 9);
  });

  it('operations on a missing index refuse with the same record', () => {
    for (const op of [
      (a: typeof base) => moveMixPointTime(a, 5, 10),
      (a: typeof base) => setMixPointGain(a, -1, 1),
      (a: typeof base) => removeMixPoint(a, 2),
      (a: typeof base) => toggleMixPointLock(a, 9),
    ]) {
      expect(op(base)).toBe(base);
    }
  });

  it('setMixPointGain clamps; removeMixPoint drops; toggle flips', () => {
    expect(setMixPointGain(base, 1, -7).points[1].gainDb).toBe(-2);
    expect(removeMixPoint(base, 0).points.map((p) => p.timeSeconds)).toEqual([120]);
    expect(toggleMixPointLock(base, 1).points[1].locked).toBe(true);
  });

  it('wire form always carries ramp 8 and limit 2', () => {
    expect(automationToWire(base)).toEqual({
      points: [
        { time_seconds: 60, gain_db: 1 },
        { time_seconds: 120, gain_db: -1 },
      ],
      ramp_seconds: 8,
      max_gain_db: 2,
    });
  });
});
