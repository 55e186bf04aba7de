import { fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import { describe, expect, it, vi } from 'vitest';
import { FakeBridge } from '../engine/fakeBridge';
import AudioOutputModal from './AudioOutputModal.svelte';
import SettingsModal from './SettingsModal.svelte';
import TabControl from './TabControl.svelte';

// Component set-up takes seconds on a busy machine; the default 5 s limit is too tight.
vi.setConfig({ testTimeout: 30_000 });

const base = { destination: 'club', defaultTargetLufs: -9, exportFormat: 'wav', bitDepth: 32 };

describe('SettingsModal', () => {
  it('choosing a destination stores it with its target', async () => {
    const onchange = vi.fn();
    render(SettingsModal, { settings: base, onchange });
    await fireEvent.change(screen.getByLabelText('Usual destination'), { target: { value: 'streaming' } });
    expect(onchange).toHaveBeenLastCalledWith({ ...base, destination: 'streaming', defaultTargetLufs: -14 });
  });

  it('switching from WAV at 32f to FLAC stores both in one change', async () => {
    const onchange = vi.fn();
    render(SettingsModal, { settings: base, onchange });
    await fireEvent.click(screen.getByRole('radio', { name: 'FLAC' }));
    expect(onchange).toHaveBeenCalledTimes(1);
    expect(onchange).toHaveBeenCalledWith({ ...base, exportFormat: 'flac', bitDepth: 24 });
  });

  it('MP3 hides the bit depth and says dither is not applied', () => {
    render(SettingsModal, { settings: { ...base, exportFormat: 'mp3', bitDepth: 24 } });
    expect(screen.queryByText('Bit Depth')).toBeNull();
    expect(screen.getByText('Not applied to MP3 - lossy encoding makes dither pointless.')).toBeTruthy();
  });

  it('the custom placeholder shows while no destination is chosen', () => {
    render(SettingsModal, { settings: { ...base, destination: null, defaultTargetLufs: -11.5 } });
    expect(screen.getByRole('option', { name: 'Custom (\u221211.5 LUFS)' })).toBeTruthy();
  });

  it('Help appears only with a help action; Escape closes', async () => {
    const onclose = vi.fn();
    const { unmount } = render(SettingsModal, { settings: base, onclose });
    expect(screen.queryByRole('tab', { name: 'Help' })).toBeNull();
    await fireEvent.keyDown(window, { key: 'Escape' });
    expect(onclose).toHaveBeenCalled();
    unmount();
    const onGiveFeedback = vi.fn();
    render(SettingsModal, { settings: base, onGiveFeedback });
    await fireEvent.click(screen.getByRole('tab', { name: 'Help' }));
    await fireEvent.click(screen.getByRole('button', { name: 'Give feedback' }));
    expect(onGiveFeedback).toHaveBeenCalled();
    expect(screen.queryByText('Watch the tour')).toBeNull();
  });
});

describe('TabControl', () => {
  it('marks the active tab and reports clicks', async () => {
    const onchange = vi.fn();
    render(TabControl, { tabs: ['A', 'B'], active: 'B', onchange });
    expect(screen.getByRole('tab', { name: 'B' }).getAttribute('aria-selected')).toBe('true');
    await fireEvent.click(screen.getByRole('tab', { name: 'A' }));
    expect(onchange).toHaveBeenCalledWith('A');
  });
});

describe('AudioOutputModal', () => {
  const caps = (formats: string[]) => ({
    sample_formats: formats,
    default_sample_format: 'f32',
    sample_rate: 48000,
    channels: 2,
    buffer_min: null,
    buffer_max: null,
  });

  it('lists devices, resets an unsupported format and applies a change', async () => {
    const fake = new FakeBridge()
      .on('player_list_devices', [{ id: 'USB', name: 'USB DAC', is_default: false }])
      .on('player_device_caps', (a) => (a.id === 'USB' ? caps(['i16']) : caps(['f32', 'i32'])))
      .install();
    const onApply = vi.fn(async () => {});
    const onClose = vi.fn();
    render(AudioOutputModal, { deviceId: null, sampleFormat: 'i32', onApply, onClose });
    await screen.findByRole('option', { name: 'USB DAC' });
    await screen.findByText('48 kHz · 2 ch');
    const apply = screen.getByRole('button', { name: 'Apply' }) as HTMLButtonElement;
    expect(apply.disabled).toBe(true);
    await fireEvent.change(screen.getByRole('combobox', { name: /Device/ }), { target: { value: 'USB' } });
    await waitFor(() => expect(fake.callsOf('player_device_caps').at(-1)).toEqual({ id: 'USB' }));
    await waitFor(() => expect(apply.disabled).toBe(false));
    await fireEvent.click(apply);
    await waitFor(() => expect(onApply).toHaveBeenCalledWith({ deviceId: 'USB', sampleFormat: null }));
    expect(onClose).toHaveBeenCalled();
  });

  it('a failed listing offers only the default; a caps failure is shown', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    new FakeBridge()
      .fail('player_list_devices', 'no host')
      .fail('player_device_caps', 'output device not found: x')
      .install();
    render(AudioOutputModal, {});
    await screen.findByText('Could not read this device: output device not found: x');
    expect(screen.getAllByRole('option').map((o) => o.textContent)).toEqual(['System Default', 'Device default']);
  });
});
