import { AudioOutputController } from './audioOutput.svelte';
import { describe, expect, it, vi } from 'vitest';
import type { DeviceCaps } from '../player/playerBridge';
import {
  capsNote,
  customPlaceholder,
  customTargetPatch,
  destinationPatch,
  deviceDefaultOption,
  sampleFormatText,
  settingsDitherHint,
  settingsTabs,
} from './settingsLogic';

const caps = (formats: string[], def = 'f32'): DeviceCaps => ({
  sample_formats: formats,
  default_sample_format: def,
  sample_rate: 48000,
  channels: 2,
  buffer_min: null,
  buffer_max: null,
});

describe('settings rules', () => {
  it('destinations set their target; the custom slider clears the destination', () => {
    expect(destinationPatch('streaming')).toEqual({ destination: 'streaming', defaultTargetLufs: -14 });
    expect(customTargetPatch(-11.5)).toEqual({ defaultTargetLufs: -11.5, destination: null });
    expect(customPlaceholder(-11.5)).toBe('Custom (\u221211.5 LUFS)');
    expect(customPlaceholder(null)).toBe('Custom (\u2212 LUFS)');
  });

  it.each([
    ['mp3', 24, 'Not applied to MP3 - lossy encoding makes dither pointless.'],
    ['wav', 16, 'Adds shaped noise on 16-bit export to reduce quantization artifacts.'],
    [
      'wav',
      32,
      'Only applies to 16-bit exports. At 32f-bit the file stays bit-exact - the noise floor is already inaudible.',
    ],
    [
      'flac',
      24,
      'Only applies to 16-bit exports. At 24-bit the file stays bit-exact - the noise floor is already inaudible.',
    ],
  ])('dither hint %s at %s', (f, b, want) => expect(settingsDitherHint(f, b)).toBe(want));

  it('help tab only with a help action', () => {
    expect(settingsTabs(false)).toEqual(['Audio', 'Updates']);
    expect(settingsTabs(true)).toEqual(['Audio', 'Updates', 'Help']);
  });

  it('device texts', () => {
    expect(sampleFormatText('i16')).toBe('16-bit integer');
    expect(sampleFormatText('x8')).toBe('x8');
    expect(deviceDefaultOption(null)).toBe('Device default');
    expect(deviceDefaultOption(caps(['f32']))).toBe('Device default (32-bit float)');
    expect(capsNote(caps(['f32']), null)).toBe('48 kHz · 2 ch');
    expect(capsNote(null, 'gone')).toBe('Could not read this device: gone');
    expect(capsNote(null, null)).toBe('');
  });
});

describe('AudioOutputController', () => {
  it('a format the new device lacks is reset; Apply needs a change', async () => {
    const port = {
      listDevices: async () => [{ id: 'USB', name: 'USB', is_default: false }],
      deviceCaps: async (id: string | null) => (id === 'USB' ? caps(['i16']) : caps(['f32', 'i32'])),
    };
    const c = new AudioOutputController(port, null, 'i32');
    await c.open();
    expect(c.loading).toBe(false);
    expect(c.chosenFormat).toBe('i32');
    expect(c.changed).toBe(false);
    await c.chooseDevice('USB');
    expect(c.chosenFormat).toBeNull();
    expect(c.changed).toBe(true);
    const onApply = vi.fn(async () => {});
    const onClose = vi.fn();
    await c.apply(onApply, onClose);
    expect(onApply).toHaveBeenCalledWith({ deviceId: 'USB', sampleFormat: null });
    expect(onClose).toHaveBeenCalled();
  });

  it('a failed listing leaves only the default; a caps failure shows its text', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const c = new AudioOutputController(
      { listDevices: async () => Promise.reject('no host'), deviceCaps: async () => Promise.reject('not found') },
      null,
      null,
    );
    await c.open();
    expect(c.devices).toEqual([]);
    expect(c.capsError).toBe('not found');
    expect(warn).toHaveBeenCalledWith('[AudioOutputModal] device enumeration failed:', 'no host');
    warn.mockRestore();
  });

  it('replies after close are dropped', async () => {
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const c = new AudioOutputController(
      { listDevices: async () => [], deviceCaps: async () => (await gate, caps(['f32'])) },
      null,
      null,
    );
    const opened = c.open();
    c.close();
    release();
    await opened;
    expect(c.caps).toBeNull();
  });
});
