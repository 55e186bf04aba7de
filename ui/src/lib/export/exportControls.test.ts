import { fireEvent, render, screen } from '@testing-library/svelte';
import { describe, expect, it, vi } from 'vitest';
import BitRateSlider from './BitRateSlider.svelte';
import ExportFormatPicker from './ExportFormatPicker.svelte';

// Component set-up takes seconds on a busy machine; the default 5 s limit is too tight.
vi.setConfig({ testTimeout: 30_000 });

describe('BitRateSlider', () => {
  it('reports whole numbers', async () => {
    const onchange = vi.fn();
    render(BitRateSlider, { value: 320, onchange });
    const input = screen.getByLabelText('MP3 bit rate');
    await fireEvent.input(input, { target: { value: '192' } });
    expect(onchange).toHaveBeenCalledWith(192);
    expect(screen.getByText(/kbps/)).toBeTruthy();
  });
});

describe('ExportFormatPicker', () => {
  it('switching from WAV at 32f to FLAC sends the format and 24 bit', async () => {
    const onchange = vi.fn();
    render(ExportFormatPicker, { value: 'wav', bitDepth: 32, onchange });
    expect(screen.getByRole('radio', { name: '32f' })).toBeTruthy();
    await fireEvent.click(screen.getByRole('radio', { name: 'FLAC' }));
    expect(onchange).toHaveBeenCalledWith({ value: 'flac', bitDepth: 24 });
  });

  it('MP3 shows the bit rate and no bit depth; FLAC offers 16 and 24', () => {
    const { unmount } = render(ExportFormatPicker, { value: 'mp3' });
    expect(screen.getByLabelText('MP3 bit rate')).toBeTruthy();
    expect(screen.queryByText('Bit Depth')).toBeNull();
    expect(screen.getByText('Applies headroom to avoid inter-sample peaks in MP3 encoding.')).toBeTruthy();
    unmount();
    render(ExportFormatPicker, { value: 'flac' });
    expect(screen.queryByRole('radio', { name: '32f' })).toBeNull();
    expect(screen.getByLabelText('FLAC compression level')).toBeTruthy();
  });

  it('Advanced appears for 16-bit WAV and holds dithering and normalize', async () => {
    const onchange = vi.fn();
    render(ExportFormatPicker, { value: 'wav', bitDepth: 16, dither: true, onchange });
    await fireEvent.click(screen.getByRole('button', { name: /Advanced/ }));
    expect(screen.getByText('Adds shaped noise on 16-bit export to reduce quantization artifacts.')).toBeTruthy();
    const switches = screen.getAllByRole('switch');
    await fireEvent.click(switches[0]);
    expect(onchange).toHaveBeenCalledWith({ dither: false });
    await fireEvent.click(switches[1]);
    expect(onchange).toHaveBeenCalledWith({ normalize: true });
  });

  it('no Advanced at 24-bit WAV unless already normalized', () => {
    const { unmount } = render(ExportFormatPicker, { value: 'wav', bitDepth: 24 });
    expect(screen.queryByRole('button', { name: /Advanced/ })).toBeNull();
    unmount();
    render(ExportFormatPicker, { value: 'wav', bitDepth: 24, alreadyNormalized: true });
    expect(screen.getByRole('button', { name: /Advanced/ })).toBeTruthy();
  });
});
