// A stand-in for the desktop program's bridge, for tests: commands answer from handlers the test
// registers, every call is recorded, and the test emits events and channel messages itself.
import type { BridgeChannel, BridgeChannelConstructor, BridgeEvent, CorvaneBridge, OsValues } from './bridge';

/** Answers one command; a thrown value (or a rejected promise) becomes the invoke's rejection. */
export type FakeHandler = (args: Record<string, unknown>) => unknown;

export interface FakeCall {
  cmd: string;
  args: Record<string, unknown>;
}

export const FAKE_OS: OsValues = {
  arch: 'x86_64',
  exe_extension: '',
  family: 'unix',
  locale: 'en-US',
  os_type: 'linux',
  platform: 'linux',
  version: '6.1.0',
};

export class FakeBridge implements CorvaneBridge {
  /** Every invoke in order, with its arguments as plain JSON (channels as their ids). */
  readonly calls: FakeCall[] = [];
  readonly os: OsValues;
  readonly Channel: BridgeChannelConstructor;
  private readonly handlers = new Map<string, FakeHandler>();
  private readonly listeners = new Map<string, Set<(e: BridgeEvent<never>) => void>>();
  private readonly channels = new Map<number, BridgeChannel<unknown>>();

  constructor(os: Partial<OsValues> = {}) {
    this.os = { ...FAKE_OS, ...os };
    const channels = this.channels;
    let nextId = 1;
    class FakeChannel<T> implements BridgeChannel<T> {
      readonly id = nextId++;
      onmessage: ((message: T) => void) | null;
      constructor(onmessage?: (message: T) => void) {
        this.onmessage = onmessage ?? null;
        channels.set(this.id, this as BridgeChannel<unknown>);
      }
      toJSON(): string {
        return '__CHANNEL__:' + this.id;
      }
    }
    this.Channel = FakeChannel as BridgeChannelConstructor;
  }

  /** Answers `cmd` with a handler, or with a fixed value when given one that is not a function. */
  on(cmd: string, handler: FakeHandler): this;
  on(cmd: string, value: unknown): this;
  on(cmd: string, answer: unknown): this {
    this.handlers.set(cmd, typeof answer === 'function' ? (answer as FakeHandler) : () => answer);
    return this;
  }

  /** Makes `cmd` reject with `error` (the backend's plain error text, usually). */
  fail(cmd: string, error: unknown): this {
    this.handlers.set(cmd, () => {
      throw error;
    });
    return this;
  }

  /** The recorded calls of one command. */
  callsOf(cmd: string): Record<string, unknown>[] {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }

  async invoke<T = unknown>(cmd: string, args: unknown = {}): Promise<T> {
    // Recorded as the real bridge would send it: JSON, with channels as their marker texts.
    const plain = JSON.parse(JSON.stringify(args ?? {})) as Record<string, unknown>;
    this.calls.push({ cmd, args: plain });
    const handler = this.handlers.get(cmd);
    if (!handler) throw `command ${cmd} not found`;
    return (await handler(plain)) as T;
  }

  async listen<T = unknown>(event: string, handler: (e: BridgeEvent<T>) => void): Promise<() => void> {
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    const fn = handler as (e: BridgeEvent<never>) => void;
    set.add(fn);
    return () => {
      set.delete(fn);
    };
  }

  /** Delivers an event to every current listener, as the shell does. */
  emit(event: string, payload: unknown): void {
    for (const fn of [...(this.listeners.get(event) ?? [])]) fn({ event, payload } as BridgeEvent<never>);
  }

  /** How many listeners `event` has now. */
  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  /** Sends a message down the channel whose marker text (or id) is given. */
  send(channel: string | number, message: unknown): void {
    const id = typeof channel === 'number' ? channel : Number(String(channel).replace('__CHANNEL__:', ''));
    this.channels.get(id)?.onmessage?.(message);
  }

  /** Installs this fake as window.__CORVANE__ (the test set-up removes it after each test). */
  install(): this {
    (window as { __CORVANE__?: CorvaneBridge }).__CORVANE__ = this;
    return this;
  }
}
