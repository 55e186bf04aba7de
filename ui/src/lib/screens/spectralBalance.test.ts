import { render, screen } from '@testing-library/svelte';
import { describe, expect, it } from 'vitest';
import SpectralBalanceChart from './SpectralBalanceChart.svelte';
import { barFor, signedOneDecimal, spectralBands } from './spectralBalance';

const sub = spectralBands[0];

describe('spectral balance bars', () => {
  it.each([
    [
      'clamped above, label keeps the value',
      20,
      { flagged: true, height: 12 / 30, up: true, tooltip: 'Sub 20–60 Hz · +20.0 dB' },
    ],
    ['3.0 is not flagged', 3, { flagged: false, height: 0.1, up: true }],
    ['3.1 is', 3.1, { flagged: true }],
    ['hangs below zero', -6, { flagged: true, height: 0.2, up: false, tooltip: 'Sub 20–60 Hz · -6.0 dB' }],
    ['clamped below', -40, { height: 18 / 30, up: false }],
  ])('%s', (_n, v, want) => expect(barFor(sub, { sub: v })).toMatchObject(want));

  it('an absent band counts as 0', () => {
    expect(barFor(sub, {})).toMatchObject({ value: 0, flagged: false, height: 0, tooltip: 'Sub 20–60 Hz · 0.0 dB' });
    expect(barFor(sub, null).value).toBe(0);
  });

  it('signed values', () => {
    expect([4.24, -0.7, 0, -0.04].map(signedOneDecimal)).toEqual(['+4.2', '-0.7', '0.0', '0.0']);
  });

  it('renders five columns with their signed values', () => {
    render(SpectralBalanceChart, { balanceDb: { sub: 20, bass: -1, mid: 0, hi_mid: 3.1, high: -4 } });
    expect(screen.getByText('+20.0')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'How to read spectral balance' })).toBeTruthy();
    expect(document.querySelectorAll('.bar.flagged')).toHaveLength(3);
  });
});
