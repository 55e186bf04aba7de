import { describe, expect, it } from 'vitest';
import { levelChange } from './levelChangeFixture';
import type { ReviewSuggestion } from './reviewModel';
import {
  envelopeColumns,
  EDGE_PX,
  gainToY,
  gridLines,
  pointKeyMove,
  pointLabel,
  rampLine,
  sectionHighlight,
  timeToX,
  xToTime,
  yToGain,
} from './waveformGeometry';

const sug = (t: number, rec: number | null, flags: Partial<ReviewSuggestion> = {}): ReviewSuggestion => ({
  ...levelChange(t, rec),
  accepted: false,
  deleted: false,
  promoted: false,
  locked: false,
  ...flags,
});

describe('axes', () => {
  it('time and x', () => {
    expect(timeToX(30, 60, 1000)).toBe(500);
    expect(timeToX(30, 0, 1000)).toBe(0);
    expect(xToTime(-10, 1000, 60)).toBe(0);
    expect(xToTime(2000, 1000, 60)).toBe(60);
  });

  it('a drag to the top of a 220 px stage gives +2 dB; 42 px per dB', () => {
    expect(yToGain(0, 220)).toBe(2);
    expect(yToGain(220, 220)).toBe(-2);
    expect(gainToY(2, 220)).toBe(26);
    expect(yToGain(110 - 21, 220)).toBeCloseTo(0.5);
    // A shorter stage scales down so the ±2 dB markers (6 px radius) stay whole, below the labels.
    for (const h of [170, 120]) {
      expect(gainToY(2, h)).toBe(EDGE_PX);
      expect(gainToY(-2, h)).toBe(h - EDGE_PX);
      expect(yToGain(gainToY(1.3, h), h)).toBeCloseTo(1.3);
    }
    expect(yToGain(5, 0)).toBe(0);
  });

  it('grid lines at every 100 px and four heights', () => {
    expect(gridLines(350, 200)).toEqual({ vertical: [100.5, 200.5, 300.5], horizontal: [36, 72, 128, 164] });
  });
});

describe('envelope', () => {
  it('10 entries over 1000 px: one segment per column, interpolated between entries', () => {
    const env = Array.from({ length: 10 }, (_, k) => [k, -k / 10, k / 10] as [number, number, number]);
    const cols = envelopeColumns(env, 1000, 200);
    expect(cols).toHaveLength(1000);
    // m = 0.9, s = 85 / 0.9; column 500 sits at p = 4.5 (between entries 4 and 5)
    const s = 85 / 0.9;
    expect(cols[500][1]).toBeCloseTo(100 - 0.45 * s);
    expect(cols[500][2]).toBeCloseTo(100 + 0.45 * s);
    expect(cols[0]).toEqual([0, 100, 100]);
  });

  it('nothing for fewer than two entries; flat when silent', () => {
    expect(envelopeColumns([[0, 0, 0]], 100, 100)).toEqual([]);
    expect(
      envelopeColumns(
        [
          [0, 0, 0],
          [1, 0, 0],
        ],
        2,
        100,
      ),
    ).toEqual([
      [0, 50, 50],
      [1, 50, 50],
    ]);
  });
});

describe('ramp line', () => {
  it('a ramp of 8 s before a point at 5 s starts at x = 0', () => {
    const line = rampLine([{ time: 5, gain: 1 }], 100, 1000, 200, 8);
    expect(line).toEqual([
      [0, 100],
      [0, 100],
      [50, 58],
      [1000, 58],
    ]);
  });

  it('holds the previous gain until each ramp', () => {
    const line = rampLine(
      [
        { time: 50, gain: 1 },
        { time: 80, gain: -1 },
      ],
      100,
      100,
      200,
      10,
    );
    expect(line).toEqual([
      [0, 100],
      [40, 100],
      [50, 58],
      [70, 58],
      [80, 142],
      [100, 142],
    ]);
  });
});

describe('labels and highlight', () => {
  const pts = [
    { timeSeconds: 100, gainDb: -1.5, locked: false },
    { timeSeconds: 200, gainDb: 0.5, locked: false },
  ];

  it('AUTO only where an accepted suggestion matches time and applied gain', () => {
    const list = [
      sug(100, -1.5, { accepted: true, active_gain_db: -1.5 }),
      sug(200, 1, { accepted: true, active_gain_db: 1 }),
    ];
    expect(pts.map((p) => pointLabel(p, list))).toEqual(['AUTO', 'MANUAL']);
  });

  it('the section runs from the anchor to the next point or pending suggestion', () => {
    const list = [sug(150, -1)];
    expect(sectionHighlight(400, pts, list, 0, null)).toEqual({ left: 25, right: 37.5 });
    expect(sectionHighlight(400, pts, list, null, 0)).toEqual({ left: 37.5, right: 50 });
    expect(sectionHighlight(400, pts, list, 1, null)).toEqual({ left: 50, right: 100 });
    expect(sectionHighlight(400, pts, [sug(150, -1, { deleted: true })], 0, 0)).toBeNull();
    expect(sectionHighlight(0, pts, list, 0, null)).toBeNull();
  });
});

describe('point keys', () => {
  const p = { timeSeconds: 100, gainDb: -1.95, locked: false };
  it.each([
    ['ArrowRight', true, { time: 110, gain: -1.95 }],
    ['ArrowLeft', false, { time: 99, gain: -1.95 }],
    ['ArrowDown', false, { time: 100, gain: -2.05 }],
    ['ArrowUp', true, { time: 100, gain: -1.45 }],
    ['Tab', false, null],
  ])('%s (shift %s)', (key, shift, want) => expect(pointKeyMove(key, shift, p)).toEqual(want));
});
