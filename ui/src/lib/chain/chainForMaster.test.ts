import { describe, expect, it } from 'vitest';
import { chainForMaster } from './chainForMaster';

describe('chainForMaster', () => {
  it.each([
    [-13, -1],
    [-14, -1],
    [-12.5, -0.5],
    [-9, -0.5],
  ])('target %s gives ceiling %s', (target, ceiling) => {
    const out = chainForMaster({ ceiling: -0.2, target_lufs: -9, eq: [] }, target);
    expect(out).toEqual({ ceiling, target_lufs: target, eq: [] });
  });

  it('leaves the proposed chain untouched', () => {
    const proposed = { ceiling: -0.2, target_lufs: -9 };
    chainForMaster(proposed, -14);
    expect(proposed).toEqual({ ceiling: -0.2, target_lufs: -9 });
  });
});
