import { fireEvent, render, screen } from '@testing-library/svelte';
import { describe, expect, it, vi } from 'vitest';
import LufsSlider from './LufsSlider.svelte';
import MultiSliderPopover from './MultiSliderPopover.svelte';
import SelectControl from './SelectControl.svelte';

describe('SelectControl', { timeout: 20000 }, () => {
  const options = [
    { id: 'tape', label: 'Tape' },
    { id: 'tube', label: 'Tube' },
  ];

  it('shows a disabled placeholder only while the value is empty, and reports the chosen id', async () => {
    const onchange = vi.fn();
    const { unmount } = render(SelectControl, { value: '', options, placeholder: 'Pick one', onchange });
    const select = screen.getByRole('combobox', { name: 'Select' }) as HTMLSelectElement;
    const first = select.options[0];
    expect([first.text, first.disabled, first.selected]).toEqual(['Pick one', true, true]);
    await fireEvent.change(select, { target: { value: 'tube' } });
    expect(onchange).toHaveBeenCalledWith('tube');
    unmount();
    render(SelectControl, { value: 'tube', options, placeholder: 'Pick one', ariaLabel: 'Type' });
    const chosen = screen.getByRole('combobox', { name: 'Type' }) as HTMLSelectElement;
    expect([...chosen.options].map((o) => o.text)).toEqual(['Tape', 'Tube']);
    expect(chosen.value).toBe('tube');
  });
});

describe('MultiSliderPopover', { timeout: 20000 }, () => {
  const sliders = [
    { key: 'boost_db', label: 'Boost', value: 1.2, min: 0, max: 6, step: 0.1, unit: 'dB' },
    { key: 'depth', label: 'Depth', value: 20, min: 0, max: 50, step: 1, unit: '%', format: (v: number) => `${v}%` },
  ];

  it('shows each value, reports moves by key and the switch', async () => {
    const onSliderChange = vi.fn();
    const onToggle = vi.fn();
    render(MultiSliderPopover, {
      props: { anchor: null, title: 'Pultec', enabled: true, sliders, onSliderChange, onToggle },
    });
    expect(screen.getByText('+1.2 dB')).toBeTruthy();
    expect(screen.getByText('20%')).toBeTruthy();
    await fireEvent.input(screen.getByRole('slider', { name: 'Boost' }), { target: { value: '2.5' } });
    expect(onSliderChange).toHaveBeenCalledWith('boost_db', 2.5);
    await fireEvent.click(screen.getByRole('switch', { name: 'Pultec on/off' }));
    expect(onToggle).toHaveBeenCalledWith(false);
  });

  it('disables its sliders when off', () => {
    render(MultiSliderPopover, { props: { anchor: null, title: 'Haas', enabled: false, sliders } });
    expect((screen.getByRole('slider', { name: 'Depth' }) as HTMLInputElement).disabled).toBe(true);
    expect(screen.getByRole('switch').getAttribute('aria-checked')).toBe('false');
  });
});

describe('LufsSlider', { timeout: 20000 }, () => {
  it('reads a thin space for 0 and takes no input when disabled', () => {
    const { container } = render(LufsSlider, { value: 0, min: -14, max: 0, disabled: true });
    expect(container.querySelector('.readout')!.textContent).toBe('\u20090.0');
    const input = screen.getByRole('slider', { name: 'Target LUFS' }) as HTMLInputElement;
    expect(input.disabled).toBe(true);
    expect([input.min, input.max, input.step]).toEqual(['-14', '0', '0.5']);
  });
});
