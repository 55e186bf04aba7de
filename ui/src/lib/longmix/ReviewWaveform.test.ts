import { fireEvent, render, screen } from '@testing-library/svelte';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { createMixAutomation } from './automation';
import type { ReviewSuggestion } from './reviewModel';
import ReviewWaveform from './ReviewWaveform.svelte';

// Component set-up takes seconds on a busy machine; the default 5 s limit is too tight.
vi.setConfig({ testTimeout: 30_000 });

beforeEach(() => {
  vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockReturnValue(null);
});

const pending: ReviewSuggestion = {
  time_seconds: 300,
  kind: 'suggestion',
  evidence_strength: 'mixed',
  evidence: { window_seconds: 12, before_lufs: -14, after_lufs: -12, detected_change_db: 2 },
  recommended_adjustment_db: -1,
  active_gain_db: null,
  accepted: false,
  deleted: false,
  promoted: false,
  locked: false,
};

function setup(extra: Record<string, unknown> = {}) {
  const ev = {
    onSeek: vi.fn(),
    onAddPoint: vi.fn(),
    onMovePoint: vi.fn(),
    onSelectPoint: vi.fn(),
    onDeletePoint: vi.fn(),
    onSelectSuggestion: vi.fn(),
  };
  const automation = createMixAutomation(1000, [
    { timeSeconds: 100, gainDb: 1 },
    { timeSeconds: 200, gainDb: -1.5, locked: true },
  ]);
  render(ReviewWaveform, {
    envelope: [],
    durationSeconds: 1000,
    auditionStart: 50,
    automation,
    suggestions: [pending],
    ...ev,
    ...extra,
  });
  return ev;
}

describe('ReviewWaveform', () => {
  it('a click seeks; the second click of a double-click does not; a double-click adds a point', async () => {
    const ev = setup();
    const stage = screen.getByRole('slider', { name: 'Audition start' });
    expect(stage.getAttribute('aria-valuetext')).toBe('00:50');
    await fireEvent.click(stage, { clientX: 500, clientY: 110, detail: 1 });
    await fireEvent.click(stage, { clientX: 500, clientY: 110, detail: 2 });
    await fireEvent.dblClick(stage, { clientX: 500, clientY: 26 });
    expect(ev.onSeek).toHaveBeenCalledTimes(1);
    expect(ev.onSeek).toHaveBeenCalledWith(500);
    expect(ev.onAddPoint).toHaveBeenCalledWith(500, 2);
  });

  it('arrows on the stage move the audition start by 5 s within the mix', async () => {
    const ev = setup({ auditionStart: 2 });
    await fireEvent.keyDown(screen.getByRole('slider'), { key: 'ArrowLeft' });
    await fireEvent.keyDown(screen.getByRole('slider'), { key: 'ArrowRight' });
    expect(ev.onSeek.mock.calls).toEqual([[0], [7]]);
  });

  it('point markers: labels, keys, and a locked point that neither moves nor deletes', async () => {
    const ev = setup();
    const free = screen.getByRole('button', { name: 'Mix point 1, 01:40, 1.0 dB' });
    const locked = screen.getByRole('button', { name: 'Mix point 2, 03:20, -1.5 dB, locked' });
    await fireEvent.keyDown(free, { key: 'ArrowRight', shiftKey: true });
    expect(ev.onMovePoint).toHaveBeenCalledWith(0, 110, 1);
    await fireEvent.keyDown(free, { key: 'Delete' });
    expect(ev.onDeletePoint).toHaveBeenCalledWith(0);
    await fireEvent.keyDown(locked, { key: 'Delete' });
    await fireEvent.keyDown(locked, { key: 'ArrowDown' });
    expect(ev.onDeletePoint).toHaveBeenCalledTimes(1);
    expect(ev.onMovePoint).toHaveBeenCalledTimes(1);
    await fireEvent.keyDown(locked, { key: 'ArrowRight' }); // acts as on the stage
    expect(ev.onSeek).toHaveBeenCalledWith(55);
    await fireEvent.click(locked);
    expect(ev.onSelectPoint).toHaveBeenCalledWith(1);
    expect(ev.onSeek).toHaveBeenCalledTimes(1); // the marker's click stays with the marker
  });

  it('pending suggestions have their own markers and labels', async () => {
    const ev = setup();
    const marker = screen.getByRole('button', { name: 'Level change suggestion at 05:00, mixed evidence' });
    await fireEvent.click(marker);
    expect(ev.onSelectSuggestion).toHaveBeenCalledWith(0);
    expect(screen.getAllByText('AUTO')).toHaveLength(1);
    expect(screen.getAllByText('MANUAL')).toHaveLength(2);
  });

  it('with points hidden only the audition marker remains', () => {
    setup({ showPoints: false });
    expect(screen.queryByRole('button')).toBeNull();
    expect(screen.getByText('00:50')).toBeTruthy();
  });
});
