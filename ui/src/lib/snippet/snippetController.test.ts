import { describe, expect, it, vi } from 'vitest';
import { type SnippetEngine, type SnippetPlayer, SnippetController } from './snippetController.svelte';

interface Deferred<T> {
  promise: Promise<T>;
  resolve: (v: T) => void;
  reject: (e: unknown) => void;
}
function deferred<T>(): Deferred<T> {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

function setup(duration = 200) {
  const previews: Array<{ args: unknown[]; d: Deferred<{ path: string }> }> = [];
  const client: SnippetEngine = {
    probeDuration: vi.fn(async () => ({ duration_seconds: duration, sample_rate: 44100, channels: 2 })),
    preview: vi.fn((...args: unknown[]) => {
      const d = deferred<{ path: string }>();
      previews.push({ args, d });
      return d.promise;
    }),
  };
  const calls: string[] = [];
  let positionCb: ((s: { playing?: boolean; position_secs?: number }) => void) | null = null;
  const player: SnippetPlayer = {
    loadPlayer: vi.fn(async (_o: string, m: { path: string }) => {
      calls.push(`load ${m.path}`);
      return { peaks_a: [0.5, 1], peaks_b: [0.25] };
    }),
    swapMastered: vi.fn(async (m: { path: string }) => {
      calls.push(`swap ${m.path}`);
      return { peaks: [0.75] };
    }),
    setLane: vi.fn(
      async (l: string, cue?: { loop: boolean; secs: number }) =>
        void calls.push(cue ? `lane ${l} loop ${cue.loop} at ${cue.secs}` : `lane ${l}`),
    ),
    seek: vi.fn(async (s: number) => void calls.push(`seek ${s}`)),
    play: vi.fn(async () => void calls.push('play')),
    pause: vi.fn(async () => void calls.push('pause')),
    unloadPlayer: vi.fn(async () => void calls.push('unload')),
    watchPosition: vi.fn(async (cb) => {
      positionCb = cb;
    }),
  };
  const report = { file: 't.wav', proposed: { ceiling: -0.2, target_lufs: -9, eq: [] } };
  const ctl = new SnippetController({
    client,
    player,
    sourcePath: '/m/t.wav',
    report,
    targetLufs: -14,
    normalize: false,
  });
  return {
    ctl,
    client,
    player,
    previews,
    calls,
    position: (s: { playing?: boolean; position_secs?: number }) => positionCb!(s),
  };
}

/** Lets the controller's chain of awaits run out (each await of a runes module can take several turns). */
async function settle() {
  for (let i = 0; i < 40; i++) await Promise.resolve();
}

describe('snippet preview', () => {
  it('opens on the first window and renders it 500 ms later with the master chain', async () => {
    vi.useFakeTimers();
    const t = setup();
    await t.ctl.open();
    expect(t.ctl.window.start).toBeCloseTo(66, 9);
    expect(t.ctl.status).toBe('pending');
    expect(t.ctl.statusText).toBe('Waiting for handles to settle');
    await vi.advanceTimersByTimeAsync(499);
    expect(t.previews).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(t.previews).toHaveLength(1);
    const [path, startFrame, frames, report, options] = t.previews[0].args as [
      string,
      number,
      number,
      Record<string, unknown>,
      unknown,
    ];
    expect([path, startFrame, frames]).toEqual(['/m/t.wav', 2910600, 820260]);
    expect(report.proposed).toEqual({ ceiling: -1, target_lufs: -14, eq: [] });
    expect(options).toEqual({ normalize: false });
    expect(t.ctl.status).toBe('generating');

    const onProgress = t.previews[0].args[5] as (s: string, d?: string | null) => void;
    onProgress('density_push', null);
    expect(t.ctl.statusText).toBe('Density Push');
    onProgress('eq', 'Band 2');
    expect(t.ctl.statusText).toBe('Band 2');

    t.previews[0].d.resolve({ path: '/tmp/p/preview.wav' });
    await settle();
    expect(t.ctl.status).toBe('ready');
    expect(t.ctl.statusText).toBe('Preview ready');
    expect(t.ctl.lane).toBe('prev');
    expect(t.calls).toEqual(['load /m/t.wav', 'swap /tmp/p/preview.wav', 'lane b loop true at 0', 'play']);
    expect(t.ctl.previewPeaks).toEqual([0.75]);
    vi.useRealTimers();
  });

  it('sends one request for three quick changes, and one more after a change during a render', async () => {
    vi.useFakeTimers();
    const t = setup();
    await t.ctl.open();
    const xb = (84.6 / 200) * 780;
    t.ctl.pointerDown(xb);
    t.ctl.pointerMove(xb + 5);
    await vi.advanceTimersByTimeAsync(200);
    t.ctl.pointerMove(xb + 10);
    await vi.advanceTimersByTimeAsync(200);
    t.ctl.pointerMove(xb + 15);
    t.ctl.pointerUp();
    await vi.advanceTimersByTimeAsync(500);
    expect(t.previews).toHaveLength(1);

    // A change while it runs: the running answer is dropped and exactly one more follows.
    t.ctl.pointerDown(xb + 15);
    t.ctl.pointerMove(xb + 20);
    t.ctl.pointerUp();
    await vi.advanceTimersByTimeAsync(500);
    expect(t.previews).toHaveLength(1);
    t.previews[0].d.resolve({ path: '/tmp/first.wav' });
    await settle();
    expect(t.previews).toHaveLength(2);
    expect(t.calls).not.toContain('swap /tmp/first.wav');
    t.previews[1].d.resolve({ path: '/tmp/second.wav' });
    await settle();
    expect(t.calls).toContain('swap /tmp/second.wav');
    expect(t.ctl.status).toBe('ready');
    vi.useRealTimers();
  });

  it('unloads on close and drops the late answer', async () => {
    vi.useFakeTimers();
    const t = setup();
    await t.ctl.open();
    await vi.advanceTimersByTimeAsync(500);
    t.ctl.close();
    expect(t.calls).toContain('unload');
    t.previews[0].d.resolve({ path: '/tmp/late.wav' });
    await settle();
    expect(t.calls).not.toContain('swap /tmp/late.wav');
    expect(t.ctl.status).toBe('generating');
    vi.useRealTimers();
  });

  it('shows render failures, but not a cancel', async () => {
    vi.useFakeTimers();
    const t = setup();
    await t.ctl.open();
    await vi.advanceTimersByTimeAsync(500);
    t.previews[0].d.reject({ code: 'BAD_REQUEST', message: 'file too short for preview' });
    await settle();
    expect([t.ctl.status, t.ctl.statusText]).toEqual(['error', 'file too short for preview']);

    t.ctl.scheduleRender();
    await vi.advanceTimersByTimeAsync(500);
    t.previews[1].d.reject({ code: 'CRASHED', message: '' });
    await settle();
    expect(t.ctl.statusText).toBe('Render failed');

    t.ctl.scheduleRender();
    await vi.advanceTimersByTimeAsync(500);
    t.previews[2].d.reject({ code: 'CRASHED', message: 'cancelled' });
    await settle();
    expect(t.ctl.status).toBe('generating');
    vi.useRealTimers();
  });

  it('reports a failed probe, with the fallback text for an empty or cancelled message', async () => {
    for (const [message, want] of [
      ['nope', 'nope'],
      ['', 'Could not read file'],
      ['cancelled', 'Could not read file'],
    ]) {
      const t = setup();
      (t.client.probeDuration as ReturnType<typeof vi.fn>).mockRejectedValueOnce({ code: 'UNREADABLE', message });
      await t.ctl.open();
      expect([t.ctl.status, t.ctl.statusText]).toEqual(['error', want]);
    }
  });

  it('plays the source from the window start and loops it back at the window end', async () => {
    vi.useFakeTimers();
    const t = setup();
    await t.ctl.open();
    await vi.advanceTimersByTimeAsync(500);
    t.previews[0].d.resolve({ path: '/tmp/p.wav' });
    await settle();
    t.calls.length = 0;
    await t.ctl.setLane('src');
    expect(t.calls).toEqual(['lane a loop false at 66']);
    t.calls.length = 0;
    t.position({ playing: true, position_secs: 84.7 });
    await settle();
    expect(t.calls).toEqual(['seek 66']);
    t.calls.length = 0;
    await t.ctl.setLane('prev');
    expect(t.calls).toEqual(['lane b loop true at 0']);
    t.calls.length = 0;
    await t.ctl.togglePlay();
    expect(t.calls).toEqual(['pause']);
    vi.useRealTimers();
  });

  it('refuses to render a window under one second', async () => {
    vi.useFakeTimers();
    const t = setup(0.5);
    await t.ctl.open();
    expect(t.ctl.window).toEqual({ start: 0, end: 0.5 });
    await vi.advanceTimersByTimeAsync(500);
    expect(t.previews).toHaveLength(0);
    expect([t.ctl.status, t.ctl.statusText]).toEqual(['error', 'Window too short to render.']);
    vi.useRealTimers();
  });
});
