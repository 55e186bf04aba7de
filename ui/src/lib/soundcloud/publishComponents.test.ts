import { fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import { describe, expect, it, vi } from 'vitest';
import { FakeBridge } from '../engine/fakeBridge';
import PublishModal from './PublishModal.svelte';
import ShareView from './ShareView.svelte';

// Component set-up takes seconds on a busy machine; the default 5 s limit is too tight.
vi.setConfig({ testTimeout: 30_000 });

const client = () => ({
  getTempDir: vi.fn(async () => '/tmp'),
  deleteFile: vi.fn(async () => undefined),
  encodeDisk: vi.fn(async (_s: string, d: string) => d),
  exportMastered: vi.fn(async (p: string) => p),
});

describe('PublishModal', () => {
  it('signed out: offers to connect', async () => {
    new FakeBridge().on('soundcloud_load_tokens', null).install();
    render(PublishModal, { filePath: '/art/m.wav', client: client() });
    expect(screen.getByRole('dialog', { name: 'Publish to SoundCloud' })).toBeTruthy();
    expect(screen.getByText('Connect your SoundCloud account to publish directly from Corvane.')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Connect to SoundCloud' })).toBeTruthy();
  });

  it('signed in: prepares the file, fills the form and publishes', async () => {
    const fake = new FakeBridge()
      .on('soundcloud_load_tokens', { access_token: 'a', refresh_token: 'r', expires_at: 4_000_000_000 })
      .on('soundcloud_upload_track', { id: 99, permalink_url: 'https://sc/t' })
      .install();
    const c = client();
    const onPublished = vi.fn();
    render(PublishModal, {
      filePath: '/art/m.wav',
      defaultTitle: 'deep_house--mix',
      genreClassification: 'techno',
      moodTags: ['dark'],
      renderId: 4,
      client: c,
      onPublished,
    });
    await fireEvent.click(await screen.findByRole('button', { name: 'Continue' }));
    await screen.findByText('corvane-publish-4.wav');
    expect(c.encodeDisk).toHaveBeenCalledWith('/art/m.wav', '/tmp/corvane-publish/corvane-publish-4.wav', 'wav', {
      dither: false,
      mp3BitRate: 320,
      flacCompressionLevel: 5,
      bitDepth: 24,
    });
    expect((screen.getByPlaceholderText('Track title') as HTMLInputElement).value).toBe('Deep House Mix');
    await fireEvent.click(screen.getByRole('button', { name: 'Private' }));
    expect(screen.getByText('Anyone with the link can listen.')).toBeTruthy();
    await fireEvent.click(screen.getByRole('button', { name: 'Publish' }));
    await waitFor(() => expect(onPublished).toHaveBeenCalledWith('https://sc/t', 'private'));
    expect(fake.callsOf('soundcloud_upload_track')[0]).toMatchObject({
      filePath: '/tmp/corvane-publish/corvane-publish-4.wav',
      title: 'Deep House Mix',
      genre: 'Techno',
      tags: 'dark',
      sharing: 'private',
    });
    expect(c.deleteFile).toHaveBeenCalledWith('/tmp/corvane-publish/corvane-publish-4.wav');
  });

  it('the sharing choice follows the prop each time the prop changes, and the user in between', async () => {
    new FakeBridge()
      .on('soundcloud_load_tokens', { access_token: 'a', refresh_token: 'r', expires_at: 4_000_000_000 })
      .install();
    const { rerender } = render(PublishModal, {
      filePath: '/art/m.wav',
      defaultTitle: 't',
      sharing: 'public',
      client: client(),
    });
    await fireEvent.click(await screen.findByRole('button', { name: 'Continue' }));
    const privateNote = () => screen.queryByText('Anyone with the link can listen.');
    await screen.findByRole('button', { name: 'Private' });
    expect(privateNote()).toBeNull();
    await rerender({ sharing: 'private' });
    expect(privateNote()).not.toBeNull();
    await fireEvent.click(screen.getByRole('button', { name: 'Public' }));
    expect(privateNote()).toBeNull();
  });
});

describe('ShareView', () => {
  it('a private track has no embedded player', () => {
    render(ShareView, { url: 'https://sc/t', sharing: 'private' });
    expect(screen.getByRole('dialog', { name: 'Published successfully' })).toBeTruthy();
    expect(screen.queryByTitle('SoundCloud player')).toBeNull();
    expect(screen.getByText('Private')).toBeTruthy();
  });

  it('a public track embeds the player; Copy Link confirms', async () => {
    const writeText = vi.fn(async () => undefined);
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    render(ShareView, { url: 'https://sc/t', sharing: 'public' });
    const frame = screen.getByTitle('SoundCloud player') as HTMLIFrameElement;
    expect(frame.src).toContain('?url=https%3A%2F%2Fsc%2Ft&color=%2300b478');
    await fireEvent.click(screen.getByRole('button', { name: 'Copy Link' }));
    await screen.findByRole('button', { name: 'Copied!' });
    expect(writeText).toHaveBeenCalledWith('https://sc/t');
  });
});
