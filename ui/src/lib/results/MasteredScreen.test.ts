import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import { afterEach, describe, expect, it, vi } from 'vitest';
import MasteredScreen from './MasteredScreen.svelte';

type Json = Record<string, unknown>;

function installBridge(existing: string[], handlers: Record<string, (args: Json) => unknown> = {}) {
  const invoke = vi.fn(async (cmd: string, args: Json = {}) => {
    if (cmd === 'path_exists') return existing.includes(args.path as string);
    if (handlers[cmd]) return handlers[cmd](args);
    return null;
  });
  (window as unknown as { __CORVANE__: unknown }).__CORVANE__ = {
    invoke,
    listen: vi.fn(async () => () => undefined),
    Channel: class {
      constructor(public onmessage: (m: unknown) => void) {}
    },
  };
  return invoke;
}

// Unmount while the bridge is still installed: the player unloads itself on removal.
afterEach(() => cleanup());

const client = () => ({
  encodeDisk: vi.fn(async (_s: string, d: string) => d),
  getTempDir: vi.fn(async () => '/tmp'),
  deleteFile: vi.fn(async () => undefined),
  exportMastered: vi.fn(async (p: string) => p),
});

const result = {
  file: 'song.wav',
  output_path: '/tmp/out/song_master.wav',
  original_lufs: -14,
  mastered_lufs: -9,
  mastered_peak: 0.9,
  sample_rate: 44100,
  processing_log: [{ step: 'High-pass 30Hz', applied: true }],
};
const report = { problems: [{ type: 'rumble', detail: 'sub noise' }], lufs: -14, analyzed_target_lufs: -14 };

describe('MasteredScreen', { timeout: 20000 }, () => {
  it('shows the player view with the export button once the read source exists, and switches to findings', async () => {
    installBridge(['/tmp/out/song_master.wav']);
    render(MasteredScreen, {
      inPath: '/m/song.wav',
      result,
      report,
      client: client(),
      readPath: '/tmp/out/song_master.wav',
    });
    expect(screen.getByText('song.wav')).toBeTruthy();
    await waitFor(() => expect(screen.getByText('Export WAV')).toBeTruthy());
    expect(screen.getByText('Publish to SoundCloud')).toBeTruthy();
    expect(screen.queryByText('Show in folder')).toBeNull();
    await fireEvent.click(screen.getByText('Check Findings'));
    expect(screen.getByRole('region', { name: 'What we found' }).textContent).toContain('Sub-bass rumble');
    expect(screen.getByRole('region', { name: 'What we did' }).textContent).toContain('High-pass at 30 Hz');
    await fireEvent.click(screen.getByText('‹ Back'));
    expect(screen.queryByRole('region', { name: 'What we found' })).toBeNull();
  });

  it('says a missed loudness target in words on the player and on the export panel of a long mix', async () => {
    installBridge(['/tmp/out/song_master.wav']);
    const missed = {
      ...result,
      mastered_lufs: -12.3,
      target_not_reached: { target_lufs: -11, mastered_lufs: -12.3, short_by_lu: 1.3 },
    };
    const words =
      'Loudness target not reached: -12.3 LUFS - 1.3 LU short of your -11 LUFS target; more would flatten the peaks';
    for (const props of [{}, { streaming: true, automation: { points: [] } }]) {
      render(MasteredScreen, {
        inPath: '/m/song.wav',
        result: missed,
        report,
        client: client(),
        readPath: '/tmp/out/song_master.wav',
        ...props,
      });
      expect(screen.getByRole('status').textContent?.replace(/\s+/g, ' ').trim()).toBe(words);
      cleanup();
    }
    render(MasteredScreen, {
      inPath: '/m/song.wav',
      result,
      report,
      client: client(),
      readPath: '/tmp/out/song_master.wav',
    });
    expect(screen.queryByRole('status')).toBeNull();
  });

  it('offers neither export nor publish when no file exists', async () => {
    const invoke = installBridge([]);
    render(MasteredScreen, { inPath: '/m/song.wav', result, report, client: client(), readPath: '/gone.wav' });
    await waitFor(() => expect(invoke).toHaveBeenCalledWith('path_exists', { path: '/gone.wav' }));
    expect(screen.queryByText('Export WAV')).toBeNull();
    expect(screen.queryByText('Publish to SoundCloud')).toBeNull();
  });

  it('drops the player after a decode error of a history record and shows the findings', async () => {
    const invoke = installBridge(['/art/1.wav'], {
      player_load: () => ({
        duration_a: 10,
        duration_b: null,
        sample_rate: 44100,
        peaks_a: [0.5],
        peaks_b: null,
        error_a: null,
        error_b: 'decode failed',
      }),
    });
    render(MasteredScreen, {
      inPath: '/m/song.wav',
      result,
      report,
      client: client(),
      readPath: '/art/1.wav',
      fromHistory: true,
    });
    await waitFor(() => expect(screen.getByRole('region', { name: 'What we found' })).toBeTruthy());
    expect(invoke).toHaveBeenCalledWith('player_load', {
      originalPath: '/m/song.wav',
      mastered: { type: 'path', path: '/art/1.wav' },
    });
    expect(screen.getByRole('region', { name: 'What we did' })).toBeTruthy();
    expect(screen.queryByText('Check Findings')).toBeNull();
    // Where the player was, the reason in words.
    expect(screen.getByRole('alert').textContent).toBe("The master can't be played: decode failed");
  });

  it('plays the master alone when only the original of a history record is missing, saying why', async () => {
    const invoke = installBridge(['/art/1.wav'], {
      player_load: () => ({
        duration_a: null,
        duration_b: 10,
        sample_rate: 44100,
        peaks_a: null,
        peaks_b: [0.5, 0.25],
        error_a: 'open failed: No such file or directory',
        error_b: null,
      }),
    });
    render(MasteredScreen, {
      inPath: '/moved/song.wav',
      result,
      report,
      client: client(),
      readPath: '/art/1.wav',
      fromHistory: true,
    });
    await waitFor(() =>
      expect(screen.getByRole('alert').textContent).toBe(
        "The original can't be played: open failed: No such file or directory",
      ),
    );
    // The player stays, with the comparison off: no "before", no toggle; the master plays.
    expect((screen.getByRole('button', { name: 'before' }) as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByRole('switch', { name: 'Toggle before/after' }) as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByRole('button', { name: 'after' }) as HTMLButtonElement).disabled).toBe(false);
    expect(screen.getByText('Check Findings')).toBeTruthy();
    await fireEvent.click(screen.getByRole('button', { name: 'Play' }));
    await waitFor(() => expect(invoke).toHaveBeenCalledWith('player_play', {}));
    expect(invoke).not.toHaveBeenCalledWith('player_set_lane', expect.anything());
  });

  it('shows the view-only state with a re-master record', async () => {
    installBridge([]);
    const onRemaster = vi.fn();
    render(MasteredScreen, {
      inPath: '/m/song.wav',
      result,
      report,
      client: client(),
      viewOnly: true,
      fromHistory: true,
      onRemaster,
    });
    expect(screen.getByText('The mastered audio is no longer available.')).toBeTruthy();
    await fireEvent.click(screen.getByText('Re-master to export again'));
    expect(onRemaster.mock.calls[0][0]).toMatchObject({
      id: '',
      inPath: '/m/song.wav',
      file: 'song.wav',
      report,
      result,
    });
  });

  it('exports through the save dialog and reports the path', async () => {
    installBridge(['/art/1.wav'], { 'plugin:dialog|save': () => '/exports/song_mastered.flac' });
    const c = client();
    const onExport = vi.fn();
    const onShowToast = vi.fn();
    render(MasteredScreen, {
      inPath: '/m/song.wav',
      result,
      report,
      client: c,
      readPath: '/art/1.wav',
      exportFormat: 'flac',
      onExport,
      onShowToast,
    });
    await waitFor(() => screen.getByText('Export FLAC'));
    await fireEvent.click(screen.getByText('Export FLAC'));
    await waitFor(() => expect(onExport).toHaveBeenCalledWith('/exports/song_mastered.flac'));
    expect(c.encodeDisk.mock.calls[0].slice(0, 3)).toEqual(['/art/1.wav', '/exports/song_mastered.flac', 'flac']);
    expect(onShowToast).toHaveBeenCalledWith('Exported successfully.');
  });

  it('deletes a fresh master in the temporary folder when removed', async () => {
    installBridge([]);
    const c = client();
    const { unmount } = render(MasteredScreen, {
      inPath: '/m/song.wav',
      result,
      report,
      client: c,
      readPath: '/tmp/corvane-render/m_mastered.wav',
    });
    unmount();
    await waitFor(() => expect(c.deleteFile).toHaveBeenCalledWith('/tmp/corvane-render/m_mastered.wav'));
  });

  it.each([
    [true, 'No file manager could be started to show the file.'],
    [false, 'File not found - it may have been moved.'],
  ])('"Show in folder" that cannot show the export (still there: %s) says why', async (stays, toast) => {
    const exported = '/exports/song.wav';
    const files = ['/art/1.wav', exported];
    installBridge(files, {
      'plugin:opener|reveal_item_in_dir': () => Promise.reject('no file manager answered'),
    });
    const onShowToast = vi.fn();
    render(MasteredScreen, {
      inPath: '/m/song.wav',
      result,
      report,
      client: client(),
      readPath: '/art/1.wav',
      fromHistory: true,
      initialExportedPath: exported,
      onShowToast,
    });
    const button = await screen.findByText('Show in folder');
    if (!stays) files.pop();
    await fireEvent.click(button);
    await waitFor(() => expect(onShowToast).toHaveBeenCalledWith(toast));
  });
});
