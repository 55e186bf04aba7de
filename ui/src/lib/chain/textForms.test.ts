import { describe, expect, it } from 'vitest';
import { formatClock, oneDecimal, plainNumber, wholePercent } from './textForms';

describe('text forms', () => {
  it.each([
    [-0.5, '-0.5'],
    [2, '2.0'],
    [-0.04, '0.0'],
    [15.25, '15.3'],
  ])('oneDecimal(%s) = %s', (v, want) => expect(oneDecimal(v)).toBe(want));

  it.each([
    [-1, '-1'],
    [-0.5, '-0.5'],
    [16500, '16500'],
    [350.0, '350'],
    [-0, '0'],
  ])('plainNumber(%s) = %s', (v, want) => expect(plainNumber(v)).toBe(want));

  it.each([
    [0.15, 15],
    [0.125, 13],
    [0.4, 40],
    [0, 0],
  ])('wholePercent(%s) = %s, halves upward', (v, want) => expect(wholePercent(v)).toBe(want));

  it.each([
    [0, '00:00'],
    [59.5, '01:00'],
    [65.4, '01:05'],
    [3599.4, '59:59'],
    [3725.5, '01:02:06'],
    [-3, '00:00'],
    [NaN, '00:00'],
  ])('formatClock(%s) = %s', (v, want) => expect(formatClock(v)).toBe(want));
});
