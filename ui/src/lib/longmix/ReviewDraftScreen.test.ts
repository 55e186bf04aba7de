import { fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeBridge } from '../engine/fakeBridge';
import ReviewDraftScreen from './ReviewDraftScreen.svelte';
import { levelChange } from './levelChangeFixture';

// Component set-up takes seconds on a busy machine; the default 5 s limit is too tight.
vi.setConfig({ testTimeout: 30_000 });

beforeEach(() => {
  vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockReturnValue(null);
});

const measurement = {
  duration_seconds: 600,
  sample_rate: 48000,
  channels: 2,
  integrated_lufs: -12,
  true_peak: 0.5,
  envelope: [
    [0, -0.5, 0.5],
    [300, -0.4, 0.4],
  ] as [number, number, number][],
  level_change_suggestions: [levelChange(100, -1.5), levelChange(200, 1)],
};

function setup(preview = vi.fn(async () => ({ path: '/tmp/preview.wav', original_path: '/tmp/original.wav' }))) {
  const fake = new FakeBridge()
    .on('player_watch_position', null)
    .on('player_load', {})
    .on('player_set_lane', null)
    .on('player_set_loop', null)
    .on('player_seek', null)
    .on('player_play', null)
    .on('player_pause', null)
    .on('player_unload', null)
    .install();
  const onRender = vi.fn();
  const onCancel = vi.fn();
  render(ReviewDraftScreen, {
    path: '/mixes/long set.wav',
    report: {
      file: 'long set.wav',
      analysis_path: 'streaming',
      proposed: { target_lufs: -14, ceiling: -1, normalize: true },
    },
    measurement,
    client: { preview } as never,
    onRender,
    onCancel,
  });
  return { fake, preview, onRender, onCancel };
}

describe('ReviewDraftScreen', () => {
  it('opens with the suggestions as points and renders straight away', async () => {
    const { onRender } = setup();
    expect(screen.getByRole('heading', { name: 'long set.wav' })).toBeTruthy();
    expect(screen.getByRole('button', { name: /Mix point 1, 01:40, -1.5 dB/ })).toBeTruthy();
    expect(screen.getByRole('button', { name: /Mix point 2, 03:20, 1.0 dB/ })).toBeTruthy();
    expect(screen.getByText(/Make a preview before rendering/)).toBeTruthy();
    await fireEvent.click(screen.getByRole('button', { name: 'Render mastered mix' }));
    expect(onRender).toHaveBeenCalledTimes(1);
    expect(onRender.mock.calls[0][1]).toMatchObject({ ramp_seconds: 8, max_gain_db: 2 });
  });

  it('a preview makes the audition available; moving a point outdates it', async () => {
    const { preview, fake, onRender } = setup();
    await fireEvent.click(screen.getByRole('button', { name: 'Generate mix preview' }));
    await screen.findByText('Preview fresh');
    expect(preview).toHaveBeenCalledWith(
      '/mixes/long set.wav',
      0,
      1440000,
      expect.objectContaining({ file: 'long set.wav' }),
      expect.objectContaining({ automation: expect.objectContaining({ ramp_seconds: 8 }) }),
    );
    await fireEvent.click(screen.getByRole('button', { name: 'Play audition' }));
    await waitFor(() => expect(fake.callsOf('player_play')).toHaveLength(1));
    expect(fake.callsOf('player_load')[0]).toEqual({
      originalPath: '/tmp/original.wav',
      mastered: { type: 'path', path: '/tmp/preview.wav' },
    });
    await fireEvent.keyDown(screen.getByRole('button', { name: /Mix point 1,/ }), { key: 'ArrowUp' });
    await screen.findByText('Preview out of date');
    await fireEvent.click(screen.getByRole('button', { name: 'Render mastered mix' }));
    expect(screen.getByRole('dialog', { name: 'Preview is outdated' })).toBeTruthy();
    expect(onRender).not.toHaveBeenCalled();
    await fireEvent.click(screen.getByRole('button', { name: 'Render Anyway' }));
    expect(onRender).toHaveBeenCalledTimes(1);
  });

  it('selecting a point shows its section; the start section has a disabled slider', async () => {
    setup();
    await fireEvent.click(screen.getByRole('button', { name: /Mix point 1,/ }));
    expect(screen.getByText('This section plays louder than the surrounding mix.')).toBeTruthy();
    expect(screen.getAllByText(/Check at 01:40 · Auto mix point/).length).toBeGreaterThan(0);
    await fireEvent.click(screen.getByRole('button', { name: 'start' }));
    expect(screen.getByText('This is the starting level.')).toBeTruthy();
    expect((screen.getByLabelText('Level adjustment') as HTMLInputElement).disabled).toBe(true);
  });

  it('Back raises onCancel', async () => {
    const { onCancel } = setup();
    await fireEvent.click(screen.getByRole('button', { name: 'Cancel review' }));
    expect(onCancel).toHaveBeenCalled();
  });
});
