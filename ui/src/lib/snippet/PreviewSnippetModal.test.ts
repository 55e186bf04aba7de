import { fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import { describe, expect, it, vi } from 'vitest';
import PreviewSnippetModal from './PreviewSnippetModal.svelte';
import type { SnippetEngine, SnippetPlayer } from './snippetController.svelte';

function fakes() {
  const client: SnippetEngine = {
    probeDuration: vi.fn(async () => ({ duration_seconds: 200, sample_rate: 48000 })),
    preview: vi.fn(async () => ({ path: '/tmp/preview.wav' })),
  };
  const player: SnippetPlayer = {
    loadPlayer: vi.fn(async () => ({ peaks_a: [0.5], peaks_b: null })),
    swapMastered: vi.fn(async () => ({ peaks: [0.5] })),
    setLane: vi.fn(async () => undefined),
    seek: vi.fn(async () => undefined),
    play: vi.fn(async () => undefined),
    pause: vi.fn(async () => undefined),
    unloadPlayer: vi.fn(async () => undefined),
    watchPosition: vi.fn(async () => undefined),
  };
  return { client, player };
}

const report = { file: 'a.wav', proposed: { target_lufs: -9, ceiling: -0.3 } };

describe('PreviewSnippetModal', { timeout: 20000 }, () => {
  it('shows the first window and its length, with the transport disabled until ready', async () => {
    const { client, player } = fakes();
    render(PreviewSnippetModal, { client, player, sourcePath: '/m/a.wav', report, targetLufs: -12 });
    expect(screen.getByText('Reading track...')).toBeTruthy();
    await waitFor(() => expect(screen.getByText('1:06.0 - 1:24.6')).toBeTruthy());
    expect(screen.getByText('18.6s selected')).toBeTruthy();
    expect(screen.getByText('3:20.0 total')).toBeTruthy();
    expect(screen.getByText('Waiting for handles to settle')).toBeTruthy();
    expect(screen.getByText('-- / --')).toBeTruthy();
    expect((screen.getByRole('button', { name: 'SOURCE' }) as HTMLButtonElement).disabled).toBe(true);
  });

  it('closes by the button, by Escape, and by a click that began on the backdrop; unmount unloads', async () => {
    const { client, player } = fakes();
    const onClose = vi.fn();
    const { unmount, container } = render(PreviewSnippetModal, {
      client,
      player,
      sourcePath: '/m/a.wav',
      report,
      targetLufs: -12,
      onClose,
    });
    await fireEvent.click(screen.getByRole('button', { name: 'Close' }));
    await fireEvent.keyDown(screen.getByRole('dialog'), { key: 'Escape' });
    const backdrop = container.querySelector('.backdrop')!;
    await fireEvent.mouseDown(screen.getByRole('dialog'));
    await fireEvent.click(backdrop);
    expect(onClose).toHaveBeenCalledTimes(2);
    await fireEvent.mouseDown(backdrop);
    await fireEvent.click(backdrop);
    expect(onClose).toHaveBeenCalledTimes(3);
    unmount();
    expect(player.unloadPlayer).toHaveBeenCalled();
  });

  it('shows a failed probe', async () => {
    const { client, player } = fakes();
    (client.probeDuration as ReturnType<typeof vi.fn>).mockRejectedValue({ code: 'UNREADABLE', message: '' });
    render(PreviewSnippetModal, { client, player, sourcePath: '/m/a.wav', report, targetLufs: -12 });
    await waitFor(() => expect(screen.getByText('Could not read file')).toBeTruthy());
  });
});
