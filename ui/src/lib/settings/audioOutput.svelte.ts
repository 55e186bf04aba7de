// The output-device dialog's state: the system's devices, the chosen device's capabilities and
// the user's choice, as runes the dialog's markup reads directly.
import { errorMessage } from '../engine/errors';
import type { DeviceCaps, OutputDeviceInfo } from '../player/playerBridge';

export interface DevicePort {
  listDevices(): Promise<OutputDeviceInfo[]>;
  deviceCaps(id: string | null): Promise<DeviceCaps>;
}

/** State of the output-device dialog, read by its markup as it changes. */
export class AudioOutputController {
  devices: OutputDeviceInfo[] = $state.raw([]);
  caps: DeviceCaps | null = $state.raw(null);
  loading = $state(true);
  capsError: string | null = $state(null);
  chosenDevice: string | null = $state(null);
  chosenFormat: string | null = $state(null);
  applying = $state(false);
  closed = false;

  constructor(
    private port: DevicePort,
    readonly initialDevice: string | null,
    readonly initialFormat: string | null,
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
    if (!this.closed) this.loading = false;
    await caps;
  }

  async refreshCaps(): Promise<void> {
    this.capsError = null;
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
  }

  chooseDevice(id: string | null): Promise<void> {
    if (id === this.chosenDevice) return Promise.resolve();
    this.chosenDevice = id;
    return this.refreshCaps();
  }

  chooseFormat(name: string | null): void {
    this.chosenFormat = name;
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
    try {
      await onApply({ deviceId: this.chosenDevice, sampleFormat: this.chosenFormat });
      onClose();
    } finally {
      this.applying = false;
    }
  }

  close(): void {
    this.closed = true;
  }
}
