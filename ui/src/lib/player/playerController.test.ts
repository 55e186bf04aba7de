import { describe, expect, it } from 'vitest';
import type { DeviceFellBack, LoadResult, PlayerStatus } from './playerBridge';
import { chooseMasteredSource, PlayerController, type PlayerPort } from './playerController.svelte';

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((a, b) => ((resolve = a), (reject = b)));
  return { promise, resolve, reject };
}

const LOADED: LoadResult = {
  duration_a: 100,
  duration_b: 100,
  sample_rate: 44100,
  peaks_a: [0.5, 1],
  peaks_b: [0.25, 0.5],
  error_a: null,
  error_b: null,
};

class FakePort implements PlayerPort {
  calls: [string, unknown?][] = [];
  load: LoadResult | Error = LOADED;
  status: ((s: PlayerStatus) => void) | null = null;
  fellBack: ((e: DeviceFellBack) => void) | null = null;
  unlistened = 0;
  playGate: ReturnType<typeof deferred<void>> | null = null;
  failPlay: string | null = null;
  async loadPlayer(originalPath: string, mastered: unknown) {
    this.calls.push(['player_load', { originalPath, mastered }]);
    if (this.load instanceof Error) throw this.load.message;
    return this.load;
  }
  async unloadPlayer() {
    this.calls.push(['player_unload']);
  }
  async play() {
    this.calls.push(['player_play']);
    if (this.playGate) await this.playGate.promise;
    if (this.failPlay) throw this.failPlay;
  }
  async pause() {
    this.calls.push(['player_pause']);
  }
  async seek(secs: number) {
    this.calls.push(['player_seek', secs]);
  }
  async setLane(lane: string) {
    this.calls.push(['player_set_lane', lane]);
  }
  async setLoop(on: boolean) {
    this.calls.push(['player_set_loop', on]);
  }
  async watchPosition(cb: (s: PlayerStatus) => void) {
    this.status = cb;
  }
  async onDeviceFellBack(cb: (e: DeviceFellBack) => void) {
    this.fellBack = cb;
    return () => void this.unlistened++;
  }
  seeks() {
    return this.calls.filter((c) => c[0] === 'player_seek').map((c) => c[1]);
  }
}

function setup(load: LoadResult | Error = LOADED) {
  const port = new FakePort();
  port.load = load;
  let t = 1000;
  const clock = { advance: (ms: number) => (t += ms) };
  const decode: string[] = [];
  const toasts: string[] = [];
  const c = new PlayerController(port, () => t, {
    onDecodeError: (l) => decode.push(l),
    onShowToast: (s) => toasts.push(s),
  });
  return { port, c, clock, decode, toasts };
}

const status = (p: Partial<PlayerStatus>): PlayerStatus => ({
  position_secs: 0,
  playing: false,
  lane: 'b',
  device_id: null,
  ...p,
});

describe('master source', () => {
  it.each([
    [{ originalPath: 'a', masteredMemory: true, masteredPath: '/m.wav' }, { type: 'memory' }],
    [
      { originalPath: 'a', masteredPath: '/m.wav' },
      { type: 'path', path: '/m.wav' },
    ],
    [{ originalPath: 'a' }, { type: 'memory' }],
  ])('%o -> %o', (src, want) => expect(chooseMasteredSource(src)).toEqual(want));
});

describe('loading', () => {
  it('a master that fails to decode shows lane A and reports B', async () => {
    const { c, decode } = setup({ ...LOADED, duration_b: null, peaks_b: null, error_b: 'bad file' });
    expect(await c.load({ originalPath: '/a.wav', masteredPath: '/b.wav' })).toBe(true);
    expect(c.lane).toBe('A');
    expect(c.available('B')).toBe(false);
    expect(c.errorB).toBe('bad file');
    expect(decode).toEqual(['B']);
    expect(c.loading).toBe(false);
  });

  it('a rejected load sets error A and leaves both lanes unavailable', async () => {
    const { c, decode } = setup(new Error('sidecar gone'));
    await c.load({ originalPath: '/a.wav' });
    expect(c.errorA).toBe('sidecar gone');
    expect(decode).toEqual(['A']);
    expect(c.available('A') || c.available('B')).toBe(false);
    expect(c.duration).toBe(0);
  });

  it('the fallback event shows its toast', async () => {
    const { c, port, toasts } = setup();
    await c.load({ originalPath: '/a.wav' });
    port.fellBack!({ device: null, error: 'no device' });
    port.fellBack!({ device: 'USB DAC', error: null });
    port.fellBack!({ device: null, error: null });
    expect(toasts).toEqual([
      'Output device disconnected - no other output available',
      'Output device disconnected - switched to USB DAC',
      'Output device disconnected - switched to system default',
    ]);
  });

  it('removed before the load settles: nothing more is subscribed', async () => {
    const { c, port } = setup();
    const p = c.load({ originalPath: '/a.wav' });
    c.destroy();
    expect(await p).toBe(false);
    expect(port.status).toBeNull();
    expect(port.calls.at(-1)).toEqual(['player_unload']);
  });
});

describe('status and transport', () => {
  it('status sets playing, lane and anchor; frames extrapolate up to the duration', async () => {
    const { c, port, clock } = setup();
    await c.load({ originalPath: '/a.wav' });
    port.status!(status({ position_secs: 10, playing: true, lane: 'a' }));
    expect(c.lane).toBe('A');
    clock.advance(2500);
    c.tick();
    expect(c.position).toBeCloseTo(12.5);
    clock.advance(1e6);
    c.tick();
    expect(c.position).toBe(100);
  });

  it('a report does not override a play request in flight', async () => {
    const { c, port } = setup();
    await c.load({ originalPath: '/a.wav' });
    port.playGate = deferred<void>();
    const t = c.togglePlay();
    port.status!(status({ playing: false }));
    expect(c.playing).toBe(false);
    port.playGate.resolve();
    await t;
    expect(c.playing).toBe(true);
    await c.togglePlay();
    expect(c.playing).toBe(false);
  });

  it('a play failure shows the toast and keeps the state', async () => {
    const { c, port, toasts } = setup();
    await c.load({ originalPath: '/a.wav' });
    port.failPlay = 'no stream';
    await c.togglePlay();
    expect(c.playing).toBe(false);
    expect(toasts).toEqual(['Playback failed: no stream']);
  });

  it('skips clamp to the lane', async () => {
    const { c, port } = setup();
    await c.load({ originalPath: '/a.wav' });
    c.seekTo(4);
    c.skip(-10);
    c.seekTo(95);
    c.skip(10);
    expect(port.seeks()).toEqual([4, 0, 95, 100]);
  });

  it('a lane switch holds against reports until it settles', async () => {
    const { c, port } = setup();
    await c.load({ originalPath: '/a.wav' });
    c.switchLane('A');
    port.status!(status({ lane: 'b' }));
    expect(c.lane).toBe('A');
    await Promise.resolve();
    await Promise.resolve();
    port.status!(status({ lane: 'b' }));
    expect(c.lane).toBe('B');
    expect(port.calls).toContainEqual(['player_set_lane', 'a']);
  });

  it('loop flips and sends the new value', async () => {
    const { c, port } = setup();
    await c.load({ originalPath: '/a.wav' });
    c.toggleLoop();
    expect(port.calls.at(-1)).toEqual(['player_set_loop', true]);
  });
});

describe('scrubbing', () => {
  it('sends at most one seek per 60 ms and the last position on release', async () => {
    const { c, port, clock } = setup();
    await c.load({ originalPath: '/a.wav' });
    c.scrubStart(10);
    clock.advance(20);
    c.scrubMove(11, true);
    clock.advance(20);
    c.scrubMove(12, true);
    clock.advance(25);
    c.scrubMove(13, true);
    clock.advance(10);
    c.scrubMove(14, true);
    c.scrubEnd();
    expect(port.seeks()).toEqual([10, 13, 14]);
    expect(c.scrubbing).toBe(false);
  });

  it('a move without the primary button ends the scrub', async () => {
    const { c, port, clock } = setup();
    await c.load({ originalPath: '/a.wav' });
    c.scrubStart(10);
    clock.advance(5);
    c.scrubMove(20, true);
    c.scrubMove(30, false);
    expect(c.scrubbing).toBe(false);
    expect(port.seeks()).toEqual([10, 20]);
  });

  it('no scrub without a duration', async () => {
    const { c } = setup(new Error('x'));
    await c.load({ originalPath: '/a.wav' });
    expect(c.scrubStart(5)).toBe(false);
  });
});

describe('removal', () => {
  it('ends subscriptions, unloads, ignores late status', async () => {
    const { c, port } = setup();
    await c.load({ originalPath: '/a.wav' });
    c.destroy();
    expect(port.unlistened).toBe(1);
    port.status!(status({ playing: true }));
    expect(c.playing).toBe(false);
  });
});
