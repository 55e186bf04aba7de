import { describe, expect, it } from 'vitest';
import { rowEnds } from './chainRows';

describe('rowEnds', () => {
  it.each([
    ['one row', [0, 0, 0], [false, false, true]],
    ['a wrap after the second', [0, 0, 30, 30], [false, true, false, true]],
    ['taller pills on the same row', [2, 0, 3], [false, false, true]],
    ['every pill on its own row', [0, 30, 60], [true, true, true]],
    ['nothing', [], []],
  ])('%s', (_name, tops, ends) => {
    expect(rowEnds(tops.map((top) => ({ top, bottom: top + 24 })))).toEqual(ends);
  });
});
