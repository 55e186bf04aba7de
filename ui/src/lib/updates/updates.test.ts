import { fireEvent, render, screen } from '@testing-library/svelte';
import { describe, expect, it, vi } from 'vitest';
import { FakeBridge } from '../engine/fakeBridge';
import AboutModal from './AboutModal.svelte';
import UpdateBanner from './UpdateBanner.svelte';
import UpdateCheckSection from './UpdateCheckSection.svelte';
import { checkForUpdate, classifyUpdateError, type UpdateHandle } from './updater';

const handle = (version: string) => ({ version }) as UpdateHandle;

describe('classifyUpdateError', () => {
  it.each([
    [new Error('the platform `windows-x86_64` was not found in the response `platforms` object'), 'no_platform'],
    ['PLATFORM linux Not Found', 'no_platform'],
    ['not found: platform', 'failed'],
    [undefined, 'failed'],
    [new Error('network unreachable'), 'failed'],
  ])('%s', (e, want) => expect(classifyUpdateError(e)).toBe(want));
});

describe('update check section', () => {
  it.each([
    [
      'a newer release goes to the dialog and the status stays checking',
      async () => handle('2.0.0'),
      'Checking...',
      null,
    ],
    ['no update', async () => null, 'Check for updates', "You're on the latest version."],
    [
      'no platform',
      async () => {
        throw 'the platform `x` was not found in the response';
      },
      'Check for updates',
      'No update is published for this platform yet. Check https://www.corvane.invalid for the latest version.',
    ],
    [
      'a failure',
      async () => {
        throw new Error('bad JSON');
      },
      'Check for updates',
      "Couldn't check - try again later.",
    ],
  ])('%s', async (_n, check, button, hint) => {
    const onUpdateFound = vi.fn();
    render(UpdateCheckSection, { check, onUpdateFound });
    expect(screen.getByText('Checks the update feed for a newer version.')).toBeTruthy();
    await fireEvent.click(screen.getByRole('button', { name: 'Check for updates' }));
    await vi.waitFor(() => expect(screen.getByRole('button').textContent).toBe(button));
    if (hint) expect(screen.getByText(hint)).toBeTruthy();
    else expect(onUpdateFound).toHaveBeenCalledWith(expect.objectContaining({ version: '2.0.0' }));
  });

  it('a second click while checking does nothing', async () => {
    const check = vi.fn(() => new Promise<null>(() => {}));
    render(UpdateCheckSection, { check });
    await fireEvent.click(screen.getByRole('button'));
    await fireEvent.click(screen.getByRole('button'));
    expect(check).toHaveBeenCalledTimes(1);
  });
});

describe('updater through the bridge', () => {
  it('checks and downloads with events on a channel', async () => {
    const fake = new FakeBridge().install();
    fake.on('plugin:updater|check', { version: '1.4.0', currentVersion: '1.3.10' });
    fake.on('plugin:updater|download_and_install', (args) => {
      fake.send(args.onEvent as string, { event: 'Started', data: { contentLength: 10 } });
      fake.send(args.onEvent as string, { event: 'Progress', data: { chunkLength: 4 } });
      return null;
    });
    const u = await checkForUpdate();
    expect(u?.version).toBe('1.4.0');
    const events: unknown[] = [];
    await u!.downloadAndInstall((e) => events.push(e));
    expect(events).toEqual([
      { event: 'Started', data: { contentLength: 10 } },
      { event: 'Progress', data: { chunkLength: 4 } },
    ]);
    fake.on('plugin:updater|check', null);
    expect(await checkForUpdate()).toBeNull();
  });
});

describe('UpdateBanner', () => {
  it('offer: the update button is disabled while a job runs', () => {
    render(UpdateBanner, { state: 'offer', version: '1.4.0', jobRunning: true });
    expect(screen.getByRole('status').textContent).toContain('Update 1.4.0 available');
    expect(screen.getByText('after current master')).toBeTruthy();
    expect((screen.getByRole('button', { name: 'Update' }) as HTMLButtonElement).disabled).toBe(true);
  });

  it.each([
    [null, true, null],
    [0.25, false, '25%'],
    [1.7, false, '100%'],
  ])('downloading with progress %s', (progress, indeterminate, width) => {
    const { container } = render(UpdateBanner, { state: 'downloading', version: '1.4.0', progress });
    expect(screen.queryAllByRole('button')).toHaveLength(0);
    expect(container.querySelector('.indeterminate') !== null).toBe(indeterminate);
    if (width) expect((container.querySelector('.fill') as HTMLElement).style.width).toBe(width);
  });

  it('ready: restart stays enabled during a job', async () => {
    const onRestart = vi.fn();
    render(UpdateBanner, { state: 'ready', version: '1.4.0', jobRunning: true, onRestart });
    expect(screen.getByRole('status').textContent).toContain('1.4.0 ready');
    expect(screen.getByText('· after current master')).toBeTruthy();
    await fireEvent.click(screen.getByRole('button', { name: 'Restart' }));
    expect(onRestart).toHaveBeenCalled();
  });
});

describe('AboutModal', () => {
  it('reads unknown without a version and closes on Escape, the close button and the backdrop only', async () => {
    const onClose = vi.fn();
    render(AboutModal, { version: '', onClose });
    expect(screen.getByText('Version unknown')).toBeTruthy();
    const dialog = screen.getByRole('dialog', { name: 'About Corvane' });
    await fireEvent.click(dialog);
    expect(onClose).not.toHaveBeenCalled();
    await fireEvent.keyDown(dialog, { key: 'Escape' });
    await fireEvent.click(screen.getByRole('button', { name: 'Close' }));
    await fireEvent.click(dialog.parentElement!);
    expect(onClose).toHaveBeenCalledTimes(3);
  });
});
