import { fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeBridge } from '../engine/fakeBridge';
import ExportPanel from './ExportPanel.svelte';

// Component set-up takes seconds on a busy machine; the default 5 s limit is too tight.
vi.setConfig({ testTimeout: 30_000 });

beforeEach(() => {
  vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockReturnValue(null);
});

const automation = { points: [{ time_seconds: 95, gain_db: -1.5 }], ramp_seconds: 8, max_gain_db: 2 };
const result = { original_lufs: -14, mastered_lufs: -10, mastered_peak: 0.5, sample_rate: 48000 };

function bridge() {
  return new FakeBridge()
    .on('player_load', {
      duration_a: 300,
      duration_b: 300,
      sample_rate: 48000,
      peaks_a: [0.1],
      peaks_b: [0.2],
      error_a: null,
      error_b: null,
    })
    .on('player_watch_position', null)
    .on('player_unload', null)
    .on('player_seek', null)
    .on('player_play', null)
    .install();
}

describe('ExportPanel', () => {
  it('lists the baseline and the edits; selecting one jumps there and plays', async () => {
    const fake = bridge();
    render(ExportPanel, { inPath: '/m/set.wav', result, automation, readPath: '/art/set.wav', exportFormat: 'flac' });
    await waitFor(() => expect(fake.callsOf('player_load')).toHaveLength(1));
    expect(fake.callsOf('player_load')[0].mastered).toEqual({ type: 'path', path: '/art/set.wav' });
    expect(screen.getByText('Automation baseline: 0.0 dB')).toBeTruthy();
    expect(screen.getByText('Level set to -1.5 dB')).toBeTruthy();
    expect(screen.getByText('The export begins at the neutral automation baseline.')).toBeTruthy();
    await fireEvent.click(screen.getByText('Applied level edit', { selector: '.point .title' }));
    await waitFor(() => expect(fake.callsOf('player_play')).toHaveLength(1));
    expect(fake.callsOf('player_seek')).toEqual([{ secs: 95 }]);
    expect(
      screen.getByText('This edit keeps the transition continuous without chasing short-term dynamics.'),
    ).toBeTruthy();
    expect(screen.getByRole('button', { name: 'PLAY 1:35 TRANSITION' })).toBeTruthy();
    expect(screen.getByText(/-1\.5 dB \/ 8s/)).toBeTruthy();
  });

  it('actions: export label, publish and show in folder only when given', async () => {
    bridge();
    const onExportClick = vi.fn();
    const onFinder = vi.fn();
    render(ExportPanel, {
      inPath: '/m/set.wav',
      result,
      automation,
      exportedPath: '/out/set.flac',
      hasExported: true,
      exportFormat: 'flac',
      onExportClick,
      onFinder,
    });
    await fireEvent.click(screen.getByRole('button', { name: 'Export FLAC' }));
    expect(onExportClick).toHaveBeenCalled();
    expect(screen.queryByRole('button', { name: 'Publish' })).toBeNull();
    await fireEvent.click(screen.getByRole('button', { name: 'Show in folder' }));
    expect(onFinder).toHaveBeenCalled();
  });
});
