import { fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeBridge } from '../engine/fakeBridge';
import WaveformPlayer from './WaveformPlayer.svelte';

// Component set-up takes seconds on a busy machine; the default 5 s limit is too tight.
vi.setConfig({ testTimeout: 30_000 });

const loaded = {
  duration_a: 100,
  duration_b: 100,
  sample_rate: 44100,
  peaks_a: [0.5, 1],
  peaks_b: [0.25, 0.5],
  error_a: null,
  error_b: null,
};

beforeEach(() => {
  vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockReturnValue(null);
});

function bridge(load: unknown = loaded) {
  return new FakeBridge()
    .on('player_load', load)
    .on('player_watch_position', null)
    .on('player_unload', null)
    .on('player_play', null)
    .on('player_pause', null)
    .on('player_seek', null)
    .on('player_set_lane', null)
    .on('player_set_loop', null)
    .install();
}

describe('WaveformPlayer', () => {
  it('loads both lanes, follows the status channel and sends transport commands', async () => {
    const fake = bridge();
    render(WaveformPlayer, {
      originalPath: '/a.wav',
      masteredPath: '/m.wav',
      beforeLufs: -14.04,
      afterLufs: -9,
      truePeakDb: -1,
    });
    await waitFor(() => expect(fake.callsOf('player_watch_position')).toHaveLength(1));
    expect(fake.callsOf('player_load')).toEqual([
      { originalPath: '/a.wav', mastered: { type: 'path', path: '/m.wav' } },
    ]);
    expect(screen.getByText(/44\.1 kHz \/ 24 bit/)).toBeTruthy();
    expect(screen.getByText('-14.0')).toBeTruthy();
    const channel = fake.callsOf('player_watch_position')[0].channel as string;
    fake.send(channel, { position_secs: 4, playing: true, lane: 'b', device_id: null });
    await screen.findByRole('button', { name: 'Pause' });
    await fireEvent.click(screen.getByRole('button', { name: 'Back 10 seconds' }));
    expect(fake.callsOf('player_seek').at(-1)).toEqual({ secs: 0 });
    await fireEvent.click(screen.getByRole('button', { name: 'Loop' }));
    expect(fake.callsOf('player_set_loop')).toEqual([{ on: true }]);
    await fireEvent.click(screen.getByRole('button', { name: 'before' }));
    expect(fake.callsOf('player_set_lane')).toEqual([{ lane: 'a' }]);
  });

  it('a master that fails shows lane A, disables after and reports B', async () => {
    const fake = bridge({ ...loaded, duration_b: null, peaks_b: null, error_b: 'unsupported' });
    const onDecodeError = vi.fn();
    render(WaveformPlayer, { originalPath: '/a.wav', masteredMemory: true, onDecodeError });
    await waitFor(() => expect(onDecodeError).toHaveBeenCalledWith('B', 'unsupported'));
    expect(fake.callsOf('player_load')[0].mastered).toEqual({ type: 'memory' });
    const after = screen.getByRole('button', { name: 'after' }) as HTMLButtonElement;
    expect(after.disabled).toBe(true);
    // With one lane the comparison is off: the toggle cannot be used either.
    expect((screen.getByRole('switch', { name: 'Toggle before/after' }) as HTMLButtonElement).disabled).toBe(true);
  });

  it('the fallback event shows its toast; removal unloads', async () => {
    const fake = bridge();
    const onShowToast = vi.fn();
    const { unmount } = render(WaveformPlayer, { originalPath: '/a.wav', onShowToast });
    await waitFor(() => expect(fake.listenerCount('player://device-fell-back')).toBe(1));
    fake.emit('player://device-fell-back', { device: null, error: 'no device' });
    expect(onShowToast).toHaveBeenCalledWith('Output device disconnected - no other output available');
    unmount();
    expect(fake.callsOf('player_unload')).toHaveLength(1);
    expect(fake.listenerCount('player://device-fell-back')).toBe(0);
  });

  it('the automation layer draws one marker per mix point', async () => {
    bridge();
    const onAutomationSelect = vi.fn();
    render(WaveformPlayer, {
      originalPath: '/a.wav',
      mixResult: true,
      automation: { points: [{ time_seconds: 75, gain_db: -1 }], ramp_seconds: 8, max_gain_db: 2 },
      onAutomationSelect,
    });
    const marker = await screen.findByRole('button', { name: 'Mix point at 1:15' });
    expect(screen.getByRole('button', { name: 'Mix point at 0:00' })).toBeTruthy();
    await fireEvent.click(marker);
    expect(onAutomationSelect).toHaveBeenCalledWith(1);
  });
});
