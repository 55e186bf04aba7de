import { fireEvent, render, screen } from '@testing-library/svelte';
import { describe, expect, it, vi } from 'vitest';
import ChainEditor from './ChainEditor.svelte';
import type { Chain } from './chainTypes';

const proposal = (): Chain => ({
  highpass_freq: 30,
  eq: [
    { freq: 350, gain_db: -2.5, q: 1 },
    { freq: 900, gain_db: -1, q: 1 },
  ],
  saturation_drive: 0.2,
  saturation_type: 'tape',
  finish: { bypass: false, body_db: 1, air_db: 0.5, width: 0.3 },
  ceiling: -1,
  target_lufs: -9,
});

describe('ChainEditor', { timeout: 20000 }, () => {
  it('shows the steps with separators and opens one popover at a time', async () => {
    const onchange = vi.fn();
    render(ChainEditor, { proposed: proposal(), onchange });
    expect(screen.getByRole('button', { name: 'HP 30Hz' })).toBeTruthy();
    expect(screen.getAllByText('›').length).toBeGreaterThan(0);
    await fireEvent.click(screen.getByRole('button', { name: 'HP 30Hz' }));
    expect(screen.getByRole('dialog', { name: 'High-Pass' })).toBeTruthy();
    await fireEvent.click(screen.getByRole('button', { name: 'Sat 20%' }));
    expect(screen.queryByRole('dialog', { name: 'High-Pass' })).toBeNull();
    expect(screen.getByRole('dialog', { name: 'Saturation' })).toBeTruthy();
    expect(screen.getByRole('combobox', { name: 'Saturation type' })).toBeTruthy();
    await fireEvent.click(screen.getByRole('button', { name: 'Sat 20%' }));
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('switches a step off through the popover switch and counts it', async () => {
    const onchange = vi.fn();
    const { rerender } = render(ChainEditor, { proposed: proposal(), onchange });
    await fireEvent.click(screen.getByRole('button', { name: 'HP 30Hz' }));
    await fireEvent.click(screen.getByRole('switch', { name: 'High-Pass on/off' }));
    const emitted = onchange.mock.calls[0][0] as Chain;
    expect(emitted.highpass_freq).toBeNull();
    await rerender({ proposed: emitted, onchange });
    expect(screen.getByText('1 step disabled - click to re-open')).toBeTruthy();
    expect(screen.getByRole('switch', { name: 'High-Pass on/off' }).getAttribute('aria-checked')).toBe('false');
  });

  it('emits slider moves and closes on Escape and on a press outside', async () => {
    const onchange = vi.fn();
    render(ChainEditor, { proposed: proposal(), onchange });
    await fireEvent.click(screen.getByRole('button', { name: 'Finish' }));
    const width = screen.getByRole('slider', { name: 'Width' });
    await fireEvent.input(width, { target: { value: '50' } });
    expect((onchange.mock.calls[0][0] as Chain).finish).toMatchObject({ width: 0.5, body_db: 1 });
    await fireEvent.keyDown(document, { key: 'Escape' });
    expect(screen.queryByRole('dialog')).toBeNull();
    await fireEvent.click(screen.getByRole('button', { name: 'Finish' }));
    await fireEvent.mouseDown(screen.getByRole('button', { name: 'Finish' }));
    expect(screen.getByRole('dialog')).toBeTruthy();
    await fireEvent.mouseDown(document.body);
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('keeps clicks on the switch from the pill but closes on Escape pressed there', async () => {
    render(ChainEditor, { proposed: proposal() });
    await fireEvent.click(screen.getByRole('button', { name: 'Finish' }));
    const sw = screen.getByRole('switch', { name: 'Finish on/off' });
    await fireEvent.click(sw);
    expect(screen.getByRole('dialog', { name: 'Finish' })).toBeTruthy();
    await fireEvent.keyDown(sw, { key: 'Escape' });
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('opens nothing for an EQ band', async () => {
    render(ChainEditor, { proposed: proposal() });
    await fireEvent.click(screen.getByRole('button', { name: 'EQ -2.5dB @350Hz' }));
    expect(screen.queryByRole('dialog')).toBeNull();
  });
});
