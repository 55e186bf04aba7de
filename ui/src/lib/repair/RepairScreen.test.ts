import { fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import { describe, expect, it, vi } from 'vitest';
import { FakeBridge } from '../engine/fakeBridge';
import RepairScreen from './RepairScreen.svelte';
import type { RepairClient } from './repairLogic';

// Component set-up takes seconds on a busy machine; the default 5 s limit is too tight.
vi.setConfig({ testTimeout: 30_000 });

function client(over: Partial<RepairClient> = {}): RepairClient {
  return {
    analyze: vi.fn(async () => ({
      vinyl_cleanup_recommendation: {
        status: 'needed',
        reason: 'Noise floor at -50.0 dB — likely uncleaned vinyl rip.',
      },
    })),
    cleanup: vi.fn(async () => ({ output_path: '/rips/side a__cleaned.wav', click_count: 1 })),
    ...over,
  };
}

describe('RepairScreen', () => {
  it('drop, recommendation, repair, done', async () => {
    const fake = new FakeBridge().on('plugin:opener|reveal_item_in_dir', null).install();
    const c = client();
    render(RepairScreen, { client: c });
    expect(screen.getByText('Drop a track or click to pick a file')).toBeTruthy();
    await waitFor(() => expect(fake.listenerCount('shell://drag-drop')).toBe(1));
    fake.emit('shell://drag-enter', { paths: [] });
    await screen.findByText('Drop to analyze');
    fake.emit('shell://drag-drop', { paths: ['/rips/notes.txt', '/rips/side a.OGG'] });
    await screen.findByText('cleanup recommended');
    expect(c.analyze).toHaveBeenCalledWith('/rips/side a.OGG', 'vinyl');
    expect(screen.getByText('side a.OGG')).toBeTruthy();
    await fireEvent.click(screen.getByRole('button', { name: 'Run Repair' }));
    await screen.findByText('Done');
    expect(c.cleanup).toHaveBeenCalledWith('/rips/side a.OGG', { bit_depth: 24 });
    expect(screen.getByText((_t, el) => el?.tagName === 'P' && el.textContent === 'Repaired 1 click.')).toBeTruthy();
    await fireEvent.click(screen.getByRole('button', { name: 'Show in folder' }));
    expect(fake.callsOf('plugin:opener|reveal_item_in_dir')).toEqual([{ path: '/rips/side a__cleaned.wav' }]);
  });

  it('a pick through the dialog; an unknown status shows as itself', async () => {
    const fake = new FakeBridge().on('plugin:dialog|open', '/a.wav').install();
    render(RepairScreen, {
      client: client({
        analyze: vi.fn(async () => ({ vinyl_cleanup_recommendation: { status: 'odd', reason: 'r' } })),
      }),
    });
    await fireEvent.click(screen.getByRole('button', { name: /Repair/ }));
    await screen.findByText('odd');
    expect(fake.callsOf('plugin:dialog|open')).toEqual([
      { options: { multiple: false, filters: [{ name: 'Audio', extensions: ['wav', 'flac', 'aif', 'aiff', 'mp3'] }] } },
    ]);
  });

  it('an analysis failure goes to onError', async () => {
    const fake = new FakeBridge().install();
    const onError = vi.fn();
    const err = { code: 'UNREADABLE', message: 'bad' };
    render(RepairScreen, { client: client({ analyze: vi.fn(async () => Promise.reject(err)) }), onError });
    await waitFor(() => expect(fake.listenerCount('shell://drag-drop')).toBe(1));
    fake.emit('shell://drag-drop', { paths: ['/x.flac'] });
    await waitFor(() => expect(onError).toHaveBeenCalledWith(err));
    expect(screen.getByText('Analyzing…')).toBeTruthy();
  });
});
