// Settings dialog rules: destinations, the patches each control sends and the hints it shows;
// the output-device dialog's texts and its controller.

import { errorMessage } from '../engine/errors';
import type { DeviceCaps, OutputDeviceInfo } from '../player/playerBridge';

export type DestinationId = 'club' | 'streaming' | 'critical' | 'gentle';

/** Destinations in display order with their loudness targets (LUFS). Labels use U+2212. */
export const DESTINATIONS: { id: DestinationId; label: string; targetLufs: number }[] = [
  { id: 'club', label: 'Club / DJ sets (\u22129 LUFS)', targetLufs: -9 },
  { id: 'streaming', label: 'Streaming (\u221214 LUFS)', targetLufs: -14 },
  { id: 'critical', label: 'Critical listening (\u221212 LUFS)', targetLufs: -12 },
  { id: 'gentle', label: 'Gentle - lighter processing (\u221212 LUFS)', targetLufs: -12 },
];

export function destinationPatch(id: string): { destination: string; defaultTargetLufs: number } | null {
  const d = DESTINATIONS.find((x) => x.id === id);
  return d ? { destination: d.id, defaultTargetLufs: d.targetLufs } : null;
}

export function customTargetPatch(lufs: number): { defaultTargetLufs: number; destination: null } {
  return { defaultTargetLufs: lufs, destination: null };
}

/** "Custom (−11.5 LUFS)"; the number is left out when there is no custom target. */
export function customPlaceholder(customLufs: number | null): string {
  const n = customLufs === null || customLufs === undefined ? '' : Math.abs(customLufs).toFixed(1);
  return 'Custom (\u2212' + n + ' LUFS)';
}

/** The settings' dithering hint by format and bit depth. */
export function settingsDitherHint(format: string, bitDepth: number): string {
  if (format === 'mp3') return 'Not applied to MP3 - lossy encoding makes dither pointless.';
  if (bitDepth === 16) return 'Adds shaped noise on 16-bit export to reduce quantization artifacts.';
  return (
    'Only applies to 16-bit exports. At ' +
    (bitDepth === 32 ? '32f' : '24') +
    '-bit the file stays bit-exact - the noise floor is already inaudible.'
  );
}

export const NORMALIZE_HINT =
  'Pushes the output to the loudness target. Off skips the push and keeps headroom - EQ, compression and limiting still apply.';

export function settingsTabs(hasHelp: boolean): string[] {
  return hasHelp ? ['Audio', 'Updates', 'Help'] : ['Audio', 'Updates'];
}

// ---- output device ----------------------------------------------------------------------------

const FORMAT_TEXT: Record<string, string> = {
  i16: '16-bit integer',
  u16: '16-bit unsigned',
  i32: '32-bit integer',
  f32: '32-bit float',
  f64: '64-bit float',
};

export function sampleFormatText(name: string): string {
  return FORMAT_TEXT[name] ?? name;
}

export function deviceDefaultOption(caps: DeviceCaps | null): string {
  return caps ? 'Device default (' + sampleFormatText(caps.default_sample_format) + ')' : 'Device default';
}

export function capsNote(caps: DeviceCaps | null, capsError: string | null): string {
  if (capsError !== null) return 'Could not read this device: ' + capsError;
  if (caps) return caps.sample_rate / 1000 + ' kHz · ' + caps.channels + ' ch';
  return '';
}

export interface DevicePort {
  listDevices(): Promise<OutputDeviceInfo[]>;
  deviceCaps(id: string | null): Promise<DeviceCaps>;
}

/** State of the output-device dialog; `onChange` fires after every change. */
export class AudioOutputController {
  devices: OutputDeviceInfo[] = [];
  caps: DeviceCaps | null = null;
  loading = true;
  capsError: string | null = null;
  chosenDevice: string | null;
  chosenFormat: string | null;
  applying = false;
  closed = false;

  constructor(
    private port: DevicePort,
    readonly initialDevice: string | null,
    readonly initialFormat: string | null,
    private onChange: () => void = () => {},
  ) {
    this.chosenDevice = initialDevice;
    this.chosenFormat = initialFormat;
  }

  async open(): Promise<void> {
    const caps = this.refreshCaps();
    try {
      const list = await this.port.listDevices();
      if (!this.closed) this.devices = list;
    } catch (e) {
      console.warn('[AudioOutputModal] device enumeration failed:', e);
    }
    if (!this.closed) {
      this.loading = false;
      this.onChange();
    }
    await caps;
  }

  async refreshCaps(): Promise<void> {
    this.capsError = null;
    this.onChange();
    try {
      const caps = await this.port.deviceCaps(this.chosenDevice);
      if (this.closed) return;
      this.caps = caps;
      if (this.chosenFormat !== null && !caps.sample_formats.includes(this.chosenFormat)) this.chosenFormat = null;
    } catch (e) {
      if (this.closed) return;
      this.caps = null;
      this.capsError = errorMessage(e);
    }
    this.onChange();
  }

  chooseDevice(id: string | null): Promise<void> {
    if (id === this.chosenDevice) return Promise.resolve();
    this.chosenDevice = id;
    return this.refreshCaps();
  }

  chooseFormat(name: string | null): void {
    this.chosenFormat = name;
    this.onChange();
  }

  get changed(): boolean {
    return this.chosenDevice !== this.initialDevice || this.chosenFormat !== this.initialFormat;
  }

  async apply(
    onApply: (c: { deviceId: string | null; sampleFormat: string | null }) => unknown,
    onClose: () => void,
  ): Promise<void> {
    if (!this.changed || this.applying) return;
    this.applying = true;
    this.onChange();
    try {
      await onApply({ deviceId: this.chosenDevice, sampleFormat: this.chosenFormat });
      onClose();
    } finally {
      this.applying = false;
      if (!this.closed) this.onChange();
    }
  }

  close(): void {
    this.closed = true;
  }
}
