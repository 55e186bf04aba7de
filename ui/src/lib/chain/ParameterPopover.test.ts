import { fireEvent, render, screen } from '@testing-library/svelte';
import { describe, expect, it, vi } from 'vitest';
import ParameterPopover from './ParameterPopover.svelte';
import { parameterSpec } from './parameterTable';

function props(key: string, value: number, enabled = true) {
  const spec = parameterSpec(key)!;
  return {
    anchor: null,
    title: spec.title,
    unit: spec.unit,
    value,
    min: spec.min,
    max: spec.max,
    step: spec.step,
    safeLow: spec.safeLow,
    safeHigh: spec.safeHigh,
    cautionMsg: spec.cautionMsg,
    dangerMsg: spec.dangerMsg,
    cautionMsgLow: spec.cautionMsgLow,
    dangerMsgLow: spec.dangerMsgLow,
    enabled,
    hasSlider: spec.hasSlider,
  };
}

describe('ParameterPopover', { timeout: 20000 }, () => {
  it('warns outside the safe band, and not when disabled', () => {
    const { unmount } = render(ParameterPopover, { props: props('sub', -1.1) });
    expect(screen.getByRole('status').textContent).toContain('Sub is gone - track lacks bottom for club playback.');
    expect(screen.getByText('-1.1 dB')).toBeTruthy();
    expect(screen.getByText('safe 0 dB - +2 dB')).toBeTruthy();
    unmount();
    render(ParameterPopover, { props: props('sub', -1.1, false) });
    expect(screen.queryByRole('status')).toBeNull();
  });

  it('shows the switch only with onToggle and reports moves as numbers', async () => {
    const onValueChange = vi.fn();
    const onToggle = vi.fn();
    render(ParameterPopover, { props: { ...props('hp', 30), onValueChange, onToggle } });
    await fireEvent.input(screen.getByRole('slider'), { target: { value: '45' } });
    expect(onValueChange).toHaveBeenCalledWith(45);
    await fireEvent.click(screen.getByRole('switch'));
    expect(onToggle).toHaveBeenCalledWith(false);
  });

  it('shows Active or Bypassed for a row without a slider', () => {
    render(ParameterPopover, { props: props('comp', 0, false) });
    expect(screen.getByText('Bypassed')).toBeTruthy();
    expect(screen.queryByRole('switch')).toBeNull();
  });
});
