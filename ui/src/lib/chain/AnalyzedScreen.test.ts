import { fireEvent, render, screen } from '@testing-library/svelte';
import { describe, expect, it, vi } from 'vitest';
import AnalyzedScreen from './AnalyzedScreen.svelte';

const report = (extra: Record<string, unknown> = {}) => ({
  file: 'track.wav',
  duration_seconds: 245.4,
  mode: 'digital',
  lufs: -13.04,
  true_peak_db: null,
  crest_factor: 11.26,
  spectral_balance: {},
  spectral_balance_db: {},
  problems: [
    { type: 'rumble', detail: 'low' },
    { type: 'clipped_source', detail: '312 clipped samples' },
  ],
  genre_detection: { bucket: 'deep_house', score_margin: 0.3 },
  proposed: { highpass_freq: 30, eq: [], ceiling: -1, target_lufs: -9 },
  ...extra,
});

describe('AnalyzedScreen', { timeout: 20000 }, () => {
  it('shows the file, the figures, the clip warning and the genre pill', () => {
    render(AnalyzedScreen, { report: report(), targetLufs: -12 });
    expect(screen.getByText('track.wav')).toBeTruthy();
    expect(screen.getByText('04:05 · digital')).toBeTruthy();
    const card = (label: string) =>
      screen.getByText(label, { selector: '.metric .label' }).parentElement!.textContent!.replace(/\s+/g, ' ').trim();
    expect(card('LUFS')).toBe('LUFS -13.0 LUFS');
    expect(card('True Peak')).toBe('True Peak 0.0 dBTP');
    expect(card('Crest')).toBe('Crest 11.3 dB');
    expect(screen.getByRole('alert').textContent).toContain('312 clipped samples');
    expect(screen.getByText('deep house')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Gain → -12 LUFS' })).toBeTruthy();
    expect(screen.queryByText('+ New file')).toBeNull();
  });

  it('has no warning without a clipped source and no pill for an unknown bucket', () => {
    render(AnalyzedScreen, {
      report: report({ problems: [], genre_detection: { bucket: 'unknown' } }),
      targetLufs: -12,
    });
    expect(screen.queryByRole('alert')).toBeNull();
    expect(screen.queryByText('unknown')).toBeNull();
  });

  it('raises the target first, then the chain, when the editor changes the target', async () => {
    const events: unknown[] = [];
    render(AnalyzedScreen, {
      report: report(),
      targetLufs: -12,
      onLufsChange: (v: number) => events.push(['lufs', v]),
      onChainUpdate: (c: Record<string, unknown>) => events.push(['chain', c.target_lufs]),
    });
    await fireEvent.click(screen.getByRole('button', { name: 'Gain → -12 LUFS' }));
    await fireEvent.input(screen.getByRole('slider', { name: 'Target loudness' }), { target: { value: '-15.2' } });
    expect(events).toEqual([
      ['lufs', -15.2],
      ['chain', -15.2],
    ]);
  });

  it('wires the preview, master, reset and new-file events', async () => {
    const onPreview = vi.fn();
    const onMaster = vi.fn();
    const onReset = vi.fn();
    const onNewFile = vi.fn();
    render(AnalyzedScreen, { report: report(), targetLufs: -12, onPreview, onMaster, onReset, onNewFile });
    await fireEvent.click(screen.getByRole('button', { name: 'Open snippet preview' }));
    await fireEvent.click(screen.getByText('Master →'));
    await fireEvent.click(screen.getByText('Cancel'));
    await fireEvent.click(screen.getByRole('button', { name: 'Discard this analysis and return to the dashboard' }));
    await fireEvent.click(screen.getByText('+ New file'));
    expect([onPreview, onMaster, onNewFile].map((f) => f.mock.calls.length)).toEqual([1, 1, 1]);
    expect(onReset).toHaveBeenCalledTimes(2);
  });

  it('reads the LufsSlider value with the U+2212 minus', async () => {
    const onLufsChange = vi.fn();
    render(AnalyzedScreen, { report: report(), targetLufs: -9, onLufsChange });
    expect(screen.getByText('\u22129.0')).toBeTruthy();
    await fireEvent.input(screen.getByRole('slider', { name: 'Target LUFS' }), { target: { value: '-10.5' } });
    expect(onLufsChange).toHaveBeenCalledWith(-10.5);
  });
});
