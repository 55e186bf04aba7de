import { fireEvent, render, screen } from '@testing-library/svelte';
import { describe, expect, it, vi } from 'vitest';
import { FakeBridge } from '../engine/fakeBridge';
import type { HistoryRecord } from '../stores/history';
import { DEFAULT_SETTINGS } from '../stores/settings';
import AnalyzingScreen from './AnalyzingScreen.svelte';
import Dashboard from './Dashboard.svelte';
import { destinationHint, firstAcceptedPath, lufsTriple, modeOf } from './dashboard';
import ErrorScreen from './ErrorScreen.svelte';
import MasteringScreen from './MasteringScreen.svelte';
import NewMaster from './NewMaster.svelte';
import OnboardingTour from './OnboardingTour.svelte';

const tick = () => new Promise((r) => setTimeout(r, 0));

function rec(id: string, file: string, date: string, over: Partial<HistoryRecord> = {}): HistoryRecord {
  return {
    id,
    file,
    date,
    originalLufs: -14,
    masteredLufs: -9.8,
    style: 'neutral',
    mode: 'digital',
    destination: null,
    duration: '03:00',
    outPath: '',
    inPath: `/m/${file}`,
    report: {},
    result: {},
    ...over,
  };
}

describe('dashboard helpers', () => {
  it('takes the first accepted dropped path, case-insensitively', () => {
    expect(firstAcceptedPath(['/a/notes.txt', '/a/B.OGG', '/a/c.wav'])).toBe('/a/B.OGG');
    expect(firstAcceptedPath(['/a/x.doc'])).toBeNull();
  });

  it.each([
    [-14, -9.8, '(+4.2)'],
    [-9, -9.7, '(-0.7)'],
    [-9, -9, '(0.0)'],
  ])('gain of %s -> %s', (o, m, diff) =>
    expect(lufsTriple(rec('a', 'a', '', { originalLufs: o, masteredLufs: m })).diff).toBe(diff),
  );

  it.each([
    [null, -9.8, { before: '--', after: '-9.8', diff: '(--)' }],
    [-14, null, { before: '-14.0', after: '--', diff: '(--)' }],
    [null, null, { before: '--', after: '--', diff: '(--)' }],
  ])('a missing loudness (%s -> %s) reads "--"', (o, m, triple) =>
    expect(lufsTriple({ originalLufs: o, masteredLufs: m })).toEqual(triple),
  );

  it('destination hints and modes', () => {
    expect(destinationHint({ destination: null, defaultTargetLufs: -10.5 })).toBe(
      'Custom target: -10.5 LUFS (change in Settings)',
    );
    expect(destinationHint({ destination: 'club', defaultTargetLufs: -9 })).toBe(
      'Club - targets -9 LUFS. Built for club PAs next to released records.',
    );
    expect([modeOf('Auto'), modeOf('Digital'), modeOf('Vinyl')]).toEqual([undefined, 'digital', 'vinyl']);
  });
});

describe('Dashboard', () => {
  it('an empty history shows the drop zone; a drop reports the first audio path', async () => {
    const fake = new FakeBridge().install();
    const onDrop = vi.fn();
    const onNew = vi.fn();
    render(Dashboard, { records: [], onDrop, onNew });
    expect(screen.getByText('No masters yet')).toBeTruthy();
    await tick();
    fake.emit('shell://drag-enter', { paths: ['/a.wav'] });
    await vi.waitFor(() => expect(screen.getByText('Release to master')).toBeTruthy());
    fake.emit('shell://drag-drop', { paths: ['/x.txt', '/m/mix.FLAC'] });
    expect(onDrop).toHaveBeenCalledWith('/m/mix.FLAC');
    fake.emit('shell://drag-drop', { paths: ['/x.txt'] });
    expect(onDrop).toHaveBeenCalledTimes(1);
    const zone = await vi.waitFor(() => screen.getByText('Drop your mix here'));
    await fireEvent.click(zone.closest('button')!);
    expect(onNew).toHaveBeenCalled();
  });

  it('one record reads "1 master"; four groups collapse to three with a toggle', async () => {
    const one = render(Dashboard, { records: [rec('a', 'a.wav', '2026-01-01T00:00:00.000Z')] });
    expect(screen.getByText('1 master · avg 4.2 LUFS gain')).toBeTruthy();
    one.unmount();
    const records = [
      ...['b', 'c', 'd'].map((f, i) => rec(f, `${f}.wav`, `2026-01-0${5 - i}T00:00:00.000Z`)),
      ...Array.from({ length: 7 }, (_, i) => rec(`a${i}`, 'a.wav', `2026-01-01T0${i}:00:00.000Z`)),
    ];
    render(Dashboard, { records });
    expect(screen.queryByText('a.wav')).toBeNull();
    await fireEvent.click(screen.getByRole('button', { name: 'Show all 10 ›' }));
    expect(screen.getByText('a.wav')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Show less' })).toBeTruthy();
  });

  it('a multi-run row expands and collapses; Info opens the latest without expanding', async () => {
    const onInfo = vi.fn();
    const records = [
      rec('a3', 'a.wav', '2026-01-03T00:00:00.000Z'),
      rec('a2', 'a.wav', '2026-01-02T00:00:00.000Z'),
      rec('b1', 'b.wav', '2026-01-04T00:00:00.000Z'),
      rec('b0', 'b.wav', '2026-01-01T00:00:00.000Z'),
      rec('a1', 'a.wav', '2026-01-01T00:00:00.000Z'),
    ];
    render(Dashboard, { records, onInfo });
    const rowA = screen.getByText('a.wav').closest('[role="button"]') as HTMLElement;
    const rowB = screen.getByText('b.wav').closest('[role="button"]') as HTMLElement;
    await fireEvent.click(rowA);
    expect(rowA.getAttribute('aria-expanded')).toBe('true');
    await fireEvent.click(rowB);
    expect(rowA.getAttribute('aria-expanded')).toBe('false');
    expect(rowB.getAttribute('aria-expanded')).toBe('true');
    await fireEvent.keyDown(rowB, { key: 'Enter' });
    expect(rowB.getAttribute('aria-expanded')).toBe('false');
    const info = rowA.querySelector('button[aria-label="Info"]') as HTMLElement;
    await fireEvent.click(info);
    expect(onInfo).toHaveBeenCalledWith(expect.objectContaining({ id: 'a3' }));
    expect(rowA.getAttribute('aria-expanded')).toBe('false');
  });

  it('the tip wraps after the fifth; the overflow menu reports and closes on Escape', async () => {
    const onSettings = vi.fn();
    render(Dashboard, { records: [rec('a', 'a.wav', '2026-01-01T00:00:00.000Z')], onSettings });
    const next = screen.getByRole('button', { name: 'Next tip ›' });
    for (let i = 0; i < 5; i++) await fireEvent.click(next);
    expect(screen.getByText('Destination-aware mastering')).toBeTruthy();
    const more = screen.getByRole('button', { name: 'More' });
    await fireEvent.click(more);
    expect(more.getAttribute('aria-expanded')).toBe('true');
    await fireEvent.keyDown(document, { key: 'Escape' });
    expect(screen.queryByRole('menu')).toBeNull();
    await fireEvent.click(more);
    await fireEvent.click(screen.getByRole('menuitem', { name: 'Settings' }));
    expect(onSettings).toHaveBeenCalled();
    expect(screen.queryByRole('menu')).toBeNull();
  });
});

describe('NewMaster', () => {
  it('picks a file with the chosen source and reports destinations in lower case', async () => {
    const fake = new FakeBridge().install().on('pick_file', '/m/a.wav');
    const onFile = vi.fn();
    const onDestinationChange = vi.fn();
    render(NewMaster, { settings: { ...DEFAULT_SETTINGS }, onFile, onDestinationChange });
    const dest = screen.getByRole('radiogroup', { name: 'Destination' });
    expect(dest.querySelector('[aria-checked="true"]')).toBeNull();
    await fireEvent.click(screen.getByRole('radio', { name: 'Vinyl' }));
    await fireEvent.click(screen.getByText('Drop your mix here').closest('button')!);
    await vi.waitFor(() => expect(onFile).toHaveBeenCalledWith('/m/a.wav', 'vinyl'));
    await fireEvent.click(screen.getByRole('radio', { name: 'Streaming' }));
    expect(onDestinationChange).toHaveBeenCalledWith('streaming');
    expect(fake.callsOf('pick_file')).toHaveLength(1);
  });
});

describe('progress and error screens', () => {
  it('analysis: starting shows every dot pending; measuring uses its own list and text', async () => {
    const { rerender, container } = render(AnalyzingScreen, {
      path: 'C:\\mix\\a.wav',
      stage: 'starting',
      onCancel: () => {},
    });
    expect(screen.getByRole('heading').textContent).toBe('Starting…');
    expect(screen.getByText('a.wav')).toBeTruthy();
    expect([...container.querySelectorAll('.stage')].every((e) => e.getAttribute('data-state') === 'pending')).toBe(
      true,
    );
    await rerender({ stage: 'measuring' });
    expect(screen.getByRole('heading').textContent).toBe('Measuring full mix');
    expect(screen.getByText(/Finding level changes/)).toBeTruthy();
    expect(container.querySelectorAll('.stage')).toHaveLength(1);
  });

  it('mastering: the detail wins; an unknown stage is title-cased and marks all done', async () => {
    const { rerender, container } = render(MasteringScreen, {
      path: '/a.wav',
      stage: 'rendering',
      detail: 'Rendering full mix · 42%',
      streaming: true,
    });
    expect(screen.getByRole('heading').textContent).toBe('Rendering full mix · 42%');
    expect(container.querySelector('[data-state="active"]')?.textContent).toContain('Render');
    await rerender({ stage: 'brand_new', detail: null, streaming: false });
    expect(screen.getByRole('heading').textContent).toBe('Brand New');
    expect([...container.querySelectorAll('.stage')].every((e) => e.getAttribute('data-state') === 'done')).toBe(true);
  });

  it('error: details toggle; none without details', async () => {
    const onReset = vi.fn();
    const { unmount } = render(ErrorScreen, { message: 'Mastering failed.', details: 'MASTER_FAILED: boom', onReset });
    await fireEvent.click(screen.getByRole('button', { name: 'Show details' }));
    expect(screen.getByText('MASTER_FAILED: boom')).toBeTruthy();
    await fireEvent.click(screen.getByRole('button', { name: 'Hide details' }));
    expect(screen.queryByText('MASTER_FAILED: boom')).toBeNull();
    await fireEvent.click(screen.getByRole('button', { name: 'Try another file' }));
    expect(onReset).toHaveBeenCalled();
    unmount();
    render(ErrorScreen, { message: 'x', details: '' });
    expect(screen.queryByRole('button', { name: 'Show details' })).toBeNull();
  });
});

describe('OnboardingTour', () => {
  it('keys move between the first slide and the destination page; a card reports its id', async () => {
    const onPick = vi.fn();
    render(OnboardingTour, { onPick });
    await fireEvent.keyDown(window, { key: 'ArrowLeft' });
    expect(screen.getByRole('heading').textContent).toBe('Drop a track in.');
    expect(screen.getByRole('button', { name: 'Next' })).toBeTruthy();
    for (let i = 0; i < 4; i++) await fireEvent.keyDown(window, { key: 'ArrowRight' });
    expect(screen.getByRole('button', { name: 'Continue' })).toBeTruthy();
    await fireEvent.keyDown(window, { key: 'ArrowRight' });
    await fireEvent.keyDown(window, { key: 'ArrowRight' });
    expect(screen.getByRole('heading').textContent).toBe('Where do your tracks usually end up?');
    await fireEvent.click(screen.getByRole('button', { name: /Gentle/ }));
    expect(onPick).toHaveBeenCalledWith('gentle');
  });
});
