// The page's binding of the backend player commands, the status channel and the player's
// events. Every page component that plays audio goes through these functions; each invokes one
// backend command and settles with its reply or its rejection text.

import { bridge } from '../engine/bridge';
import { invoke, listen } from '../engine/backend';

export type MasteredSource = { type: 'memory' } | { type: 'path'; path: string };

export interface LoadResult {
  duration_a: number | null;
  duration_b: number | null;
  sample_rate: number | null;
  peaks_a: number[] | null;
  peaks_b: number[] | null;
  error_a: string | null;
  error_b: string | null;
}

export interface SwapResult {
  duration: number;
  peaks: number[];
}

export interface PlayerStatus {
  position_secs: number;
  playing: boolean;
  lane: string; // "a" or "b"
  device_id: string | null;
}

export interface OutputDeviceInfo {
  id: string;
  name: string;
  is_default: boolean;
}

export interface DeviceCaps {
  sample_formats: string[];
  default_sample_format: string;
  sample_rate: number;
  channels: number;
  buffer_min: number | null;
  buffer_max: number | null;
}

export interface DeviceFellBack {
  device: string | null;
  error: string | null;
}

export type Unlisten = () => void;

const call = <T>(cmd: string, args?: Record<string, unknown>) => invoke<T>(cmd, args);

export const loadPlayer = (originalPath: string, mastered: MasteredSource) =>
  call<LoadResult>('player_load', { originalPath, mastered });
export const swapMastered = (mastered: MasteredSource) => call<SwapResult>('player_swap_mastered', { mastered });
export const unloadPlayer = () => call<void>('player_unload');
export const play = () => call<void>('player_play');
export const pause = () => call<void>('player_pause');
export const seek = (secs: number) => call<void>('player_seek', { secs });
/** Where a lane switch puts the transport: loop setting and position, taken with the lane as one change. */
export interface LaneCue {
  loop: boolean;
  secs: number;
}
/** A lane switch; with `cue`, the player takes lane, loop and position together (no audio block sees one without the others). */
export const setLane = (lane: 'a' | 'b', cue?: LaneCue) =>
  call<void>('player_set_lane', cue ? { lane, loop: cue.loop, secs: cue.secs } : { lane });
export const setLoop = (on: boolean) => call<void>('player_set_loop', { on });
export const listDevices = () => call<OutputDeviceInfo[]>('player_list_devices');
export const deviceCaps = (id: string | null) => call<DeviceCaps>('player_device_caps', { id });
export const setDevice = ({ deviceId, sampleFormat }: { deviceId: string | null; sampleFormat: string | null }) =>
  call<void>('player_set_device', { id: deviceId, sampleFormat });
export const getPosition = () => call<PlayerStatus>('player_get_position');

/** Registers a new message channel; afterwards each message is one PlayerStatus. */
export function watchPosition(callback: (status: PlayerStatus) => void): Promise<void> {
  const b = bridge();
  if (!b) return Promise.reject('desktop bridge unavailable');
  const channel = new b.Channel((m: unknown) => callback((typeof m === 'string' ? JSON.parse(m) : m) as PlayerStatus));
  return invoke<void>('player_watch_position', { channel });
}

/** Calls back with each "player://device-fell-back" payload; resolves to the unsubscriber. */
export function onDeviceFellBack(callback: (e: DeviceFellBack) => void): Promise<Unlisten> {
  return listen<DeviceFellBack>('player://device-fell-back', callback);
}

/** Calls back (without arguments) on "menu://audio-settings"; resolves to the unsubscriber. */
export function onMenuAudioSettings(callback: () => void): Promise<Unlisten> {
  return listen('menu://audio-settings', () => callback());
}
