import { afterEach, describe, expect, it, vi } from 'vitest';
import { flushSync } from 'svelte';
import { createEngineClient } from '../engine/engineClient';
import { FakeBridge } from '../engine/fakeBridge';
import { HISTORY_KEY } from '../stores/history';
import { SETTINGS_KEY } from '../stores/settings';
import type { UpdateHandle } from '../updates/updater';
import { PageController, type PageServices } from './pageController.svelte';

const EVENT = 'sidecar://event';
const tick = () => new Promise((r) => setTimeout(r, 0));

interface Setup {
  fake: FakeBridge;
  page: PageController;
  services: PageServices;
}

/** A page over a fake bridge; `status` is the boot status the backend answers. */
async function started(
  opts: {
    status?: unknown;
    settings?: unknown;
    version?: string;
    update?: UpdateHandle | null;
    history?: unknown[];
  } = {},
): Promise<Setup> {
  const fake = new FakeBridge().install();
  if (opts.settings !== undefined) localStorage.setItem(SETTINGS_KEY, JSON.stringify(opts.settings));
  if (opts.history) localStorage.setItem(HISTORY_KEY, JSON.stringify(opts.history));
  fake.on('plugin:app|version', opts.version ?? '1.3.10');
  fake.on('get_boot_status', opts.status ?? { status: 'booting' });
  fake.on('prune_artifacts', { deleted: 0, freed_bytes: 0 });
  fake.on('send_command', null);
  fake.on('cancel_active_job', null);
  const services: PageServices = {
    createClient: () => createEngineClient(),
    checkForUpdate: vi.fn(async () => opts.update ?? null),
    restart: vi.fn(async () => {}),
    setDevice: vi.fn(async () => {}),
  };
  const page = new PageController(services);
  await page.start();
  return { fake, page, services };
}

afterEach(() => vi.useRealTimers());

describe('start-up', () => {
  it('an engine already ready enters the dashboard and remembers the warmed version', async () => {
    const { page, fake } = await started({
      status: { status: 'ready', version: '1.3.10' },
      settings: { hasOnboarded: true },
    });
    expect(page.screen).toEqual({ screen: 'dashboard' });
    expect(page.engineVersion).toBe('1.3.10');
    await tick();
    expect(JSON.parse(localStorage.getItem(SETTINGS_KEY)!).engineWarmedVersion).toBe('1.3.10');
    expect(fake.callsOf('prune_artifacts')).toEqual([{ historyArtifactPaths: [], maxBytes: 5368709120 }]);
  });

  it('no stored settings: the ready event shows the onboarding tour', async () => {
    const { page, fake } = await started();
    expect(page.screen.screen).toBe('boot');
    fake.emit(EVENT, { event: 'ready', version: '1.3.10' });
    expect(page.screen.screen).toBe('onboarding');
  });

  it('the first start of a version shows the unpacking text; a warmed version does not', async () => {
    const first = await started({ settings: { hasOnboarded: true } });
    first.fake.emit(EVENT, { event: 'boot_phase', phase: 'imports' });
    expect(first.page.unpacking).toBe(true);
    localStorage.clear();
    const warm = await started({ settings: { hasOnboarded: true, engineWarmedVersion: '1.3.10' } });
    warm.fake.emit(EVENT, { event: 'boot_phase', phase: 'imports' });
    expect(warm.page.unpacking).toBe(false);
  });

  it.each([
    [
      'a version mismatch at start',
      { status: 'crashed', message: 'engine version 1.0 - please reinstall' },
      {
        screen: 'error',
        reportable: true,
        eventType: 'startup_failed',
        details: 'engine version 1.0 - please reinstall',
        message: "The audio engine doesn't match this app version. Download a fresh copy from www.corvane.invalid.",
      },
    ],
    [
      'a crash at start',
      { status: 'crashed', message: 'exit 1' },
      {
        screen: 'error',
        message: 'The audio engine crashed. Restart the app.',
        eventType: 'startup_failed',
      },
    ],
    [
      'a stall at start',
      { status: 'stalled', message: 'No activity for 90s' },
      {
        screen: 'error',
        message: "The audio engine isn't responding. Restart the app.",
        eventType: 'stalled',
      },
    ],
  ])('%s', async (_n, status, want) => {
    const { page } = await started({ status });
    expect(page.screen).toMatchObject(want);
  });

  it('prunes artifacts with the paths of the history', async () => {
    const { fake } = await started({
      history: [{ id: 'a', artifactPath: '/art/a.wav' }, { id: 'b' }, { id: 'c', artifactPath: '/art/c.wav' }],
    });
    expect(fake.callsOf('prune_artifacts')[0].historyArtifactPaths).toEqual(['/art/a.wav', '/art/c.wav']);
  });
});

describe('engine events after start', () => {
  it('a crash while working is reportable as "crashed"; a cancel is silent', async () => {
    const { page, fake } = await started({
      status: { status: 'ready', version: '1.3.10' },
      settings: { hasOnboarded: true },
    });
    fake.emit(EVENT, { event: 'sidecar_crashed', message: 'cancelled' });
    expect(page.screen.screen).toBe('dashboard');
    fake.emit(EVENT, { event: 'sidecar_crashed', message: 'engine exited with 9' });
    expect(page.screen).toMatchObject({ screen: 'error', eventType: 'crashed', reportable: true });
  });

  it('back while analysing cancels the engine and the cancelled request shows no error', async () => {
    const { page, fake } = await started({
      status: { status: 'ready', version: '1.3.10' },
      settings: { hasOnboarded: true },
    });
    const job = page.flows.startAnalysis('/mix/a.wav');
    await tick();
    expect(page.screen).toMatchObject({ screen: 'analyzing', stage: 'starting' });
    page.leaveToDashboard();
    expect(page.screen.screen).toBe('dashboard');
    expect(fake.callsOf('cancel_active_job')).toHaveLength(1);
    fake.emit(EVENT, { event: 'sidecar_crashed', message: 'cancelled' });
    await job;
    expect(page.screen.screen).toBe('dashboard');
    fake.emit(EVENT, { event: 'ready', version: '1.3.10' });
    expect(page.screen.screen).toBe('dashboard');
  });
});

describe('page operations', () => {
  it('picking a destination stores it with its target and onboarded', async () => {
    const { page } = await started();
    await page.pickDestination('gentle');
    expect(page.screen.screen).toBe('dashboard');
    expect(JSON.parse(localStorage.getItem(SETTINGS_KEY)!)).toMatchObject({
      destination: 'gentle',
      defaultTargetLufs: -12,
      hasOnboarded: true,
    });
  });

  it('a second toast within 3 s replaces the first and keeps its own 3 s', async () => {
    vi.useFakeTimers();
    const page = new PageController();
    page.showToast('one');
    vi.advanceTimersByTime(2000);
    page.showToast('two');
    vi.advanceTimersByTime(2500);
    expect(page.toast).toBe('two');
    vi.advanceTimersByTime(500);
    expect(page.toast).toBeNull();
  });

  it('a failed output switch shows the toast and leaves the settings', async () => {
    const { page, services } = await started({ settings: { hasOnboarded: true } });
    vi.mocked(services.setDevice).mockRejectedValueOnce('device busy');
    await page.applyOutputDevice({ deviceId: 'x', sampleFormat: 'f32' });
    expect(page.toast).toBe('Could not switch output device: device busy');
    expect(page.settings.outputDeviceId).toBeNull();
    await page.applyOutputDevice({ deviceId: 'y', sampleFormat: null });
    expect(JSON.parse(localStorage.getItem(SETTINGS_KEY)!).outputDeviceId).toBe('y');
  });

  it('in-screen updates apply only while their screen is shown', async () => {
    const page = new PageController();
    page.screen = { screen: 'analyzed', path: '/a', report: { proposed: { a: 1 }, lufs: -9 }, targetLufs: -12 };
    page.patchAnalyzed({ targetLufs: -9 });
    page.patchAnalyzed({ proposed: { a: 2 } });
    expect(page.screen).toEqual({
      screen: 'analyzed',
      path: '/a',
      report: { proposed: { a: 2 }, lufs: -9 },
      targetLufs: -9,
    });
    page.screen = { screen: 'dashboard' };
    page.patchAnalyzed({ targetLufs: -5 });
    expect(page.screen).toEqual({ screen: 'dashboard' });
  });
});

describe('update offer', () => {
  function fakeUpdate(run: (onEvent: (e: never) => void) => Promise<void>): UpdateHandle {
    return {
      version: '1.4.0',
      currentVersion: '1.3.10',
      date: null,
      body: null,
      rawJson: null,
      downloadAndInstall: (cb) => run(cb as (e: never) => void),
    } as UpdateHandle;
  }

  it('the silent check offers; download counts progress and ends ready', async () => {
    let emit: (e: unknown) => void = () => {};
    let finish: () => void = () => {};
    const update = fakeUpdate((cb) => {
      emit = cb as (e: unknown) => void;
      return new Promise((r) => (finish = r));
    });
    const { page } = await started({
      update,
      settings: { hasOnboarded: true },
      status: { status: 'ready', version: '1.3.10' },
    });
    await tick();
    expect(page.offer).toMatchObject({ state: 'offer', version: '1.4.0', downloaded: 0, total: null });
    const done = page.downloadUpdate();
    expect(page.offer?.state).toBe('downloading');
    expect(page.offerProgress).toBeNull();
    emit({ event: 'Started', data: { contentLength: 100 } });
    emit({ event: 'Progress', data: { chunkLength: 30 } });
    emit({ event: 'Progress', data: { chunkLength: 90 } });
    flushSync();
    expect(page.offerProgress).toBe(1);
    finish();
    await done;
    expect(page.offer?.state).toBe('ready');
  });

  it('a failed download shows the toast and withdraws the offer', async () => {
    const err = vi.spyOn(console, 'error').mockImplementation(() => {});
    const page = new PageController();
    page.offerUpdate(
      fakeUpdate(async () => {
        throw new Error('signature mismatch');
      }),
    );
    await page.downloadUpdate();
    expect(page.toast).toBe('Update failed: signature mismatch');
    expect(page.offer).toBeNull();
    expect(err).toHaveBeenCalledWith('[update] downloadAndInstall failed:', expect.any(Error));
  });

  it('does nothing while a job runs; a dismissed offer stays dismissed', async () => {
    const run = vi.fn(async () => {});
    const page = new PageController({ ...(await started()).services });
    page.offerUpdate(fakeUpdate(run));
    page.screen = { screen: 'mastering', path: '/a', stage: 'eq', streaming: false };
    await page.downloadUpdate();
    await page.restartForUpdate();
    expect(run).not.toHaveBeenCalled();
    page.screen = { screen: 'dashboard' };
    let finish: () => void = () => {};
    page.offerUpdate(fakeUpdate(() => new Promise((r) => (finish = r))));
    const done = page.downloadUpdate();
    page.offer = null;
    finish();
    await done;
    expect(page.offer).toBeNull();
  });
});
