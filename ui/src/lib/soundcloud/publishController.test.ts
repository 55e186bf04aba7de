import { describe, expect, it } from 'vitest';
import { EngineError } from '../engine/errors';
import { PublishController, type PublishClient, type Publisher, type PublishProps } from './publishController.svelte';

function setup(
  props: Partial<PublishProps> = {},
  over: { client?: Partial<PublishClient>; publisher?: Partial<Publisher> } = {},
) {
  const calls: unknown[] = [];
  const errors: string[] = [];
  const published: unknown[] = [];
  let closed = 0;
  const client: PublishClient = {
    getTempDir: async () => '/tmp',
    deleteFile: async (p) => calls.push(['delete', p]),
    encodeDisk: async (...a) => calls.push(['encode', ...a]),
    exportMastered: async (...a) => calls.push(['exportMastered', ...a]),
    ...over.client,
  };
  const publisher: Publisher = {
    isAuthenticated: async () => true,
    connect: async () => undefined,
    disconnect: async () => undefined,
    upload: async () => ({ id: '1', url: 'https://sc/t', platform: 'soundcloud' }),
    ...over.publisher,
  };
  const c = new PublishController(
    {
      filePath: '/art/m.wav',
      defaultTitle: 'deep_house--mix',
      genreClassification: 'techno',
      moodTags: ['a', 'b', 'c', 'd', 'e', 'f'],
      renderId: 7,
      onError: (t) => errors.push(t),
      onPublished: (u, s) => published.push([u, s]),
      onClose: () => closed++,
      ...props,
    },
    client,
    publisher,
    (key, ext) => 'corvane-publish-' + key + '.' + ext,
  );
  return { c, calls, errors, published, closed: () => closed };
}

describe('PublishController', () => {
  it('fills title, genre and the first five mood tags', () => {
    const { c } = setup();
    expect(c.title).toBe('Deep House Mix');
    expect(c.genre).toBe('Techno');
    expect(c.tags).toEqual(['a', 'b', 'c', 'd', 'e']);
  });

  it('continue converts the given file into the publish folder', async () => {
    const { c, calls } = setup({ formatHint: { format: 'mp3', bitrate: 256 } });
    await c.open();
    await c.handleContinue();
    expect(calls).toEqual([
      [
        'encode',
        '/art/m.wav',
        '/tmp/corvane-publish/corvane-publish-7.mp3',
        'mp3',
        { dither: false, mp3BitRate: 256, flacCompressionLevel: 5, bitDepth: 24 },
      ],
    ]);
    expect(c.step).toBe('metadata');
    expect(c.activeFilePath).toBe('/tmp/corvane-publish/corvane-publish-7.mp3');
  });

  it('continue with the target already given converts nothing', async () => {
    const { c, calls } = setup({ filePath: '/tmp/corvane-publish/corvane-publish-7.wav' });
    await c.handleContinue();
    expect(calls).toEqual([]);
    expect(c.step).toBe('metadata');
  });

  it('without a file it exports the in-memory master; a released buffer closes the dialog', async () => {
    const { c, errors, closed } = setup(
      { filePath: null, renderId: null },
      { client: { exportMastered: async () => Promise.reject('no mastered audio in memory') } },
    );
    await c.handleContinue();
    expect(errors).toEqual(['Audio buffer was released. Please export the file first, then try publishing again.']);
    expect(closed()).toBe(1);
    expect(c.exporting).toBe(false);
  });

  it('a failed conversion is reported in words, not as the engine reply', async () => {
    const { c, errors } = setup(
      {},
      {
        client: {
          encodeDisk: async () => Promise.reject(new EngineError('WRITE_FAILED', 'encode failed: disk full')),
        },
      },
    );
    await c.handleContinue();
    expect(errors).toEqual(["Export failed: Couldn't write the mastered file. Check disk space and permissions."]);
    expect(c.step).not.toBe('metadata');
  });

  it('publishes, deletes the prepared temp file and reports the URL', async () => {
    const { c, calls, published } = setup();
    await c.open();
    await c.handleContinue();
    await c.handlePublish();
    expect(calls.at(-1)).toEqual(['delete', '/tmp/corvane-publish/corvane-publish-7.wav']);
    expect(published).toEqual([['https://sc/t', 'public']]);
  });

  it.each([
    [
      'HTTP 401 Unauthorized',
      'Session expired. Please reconnect your SoundCloud account.',
      false,
      { percent: 0, status: 'preparing' },
    ],
    ['Request aborted', null, true, null],
    ['disk full', 'Publish failed: disk full', true, { percent: 0, status: 'error', error: 'disk full' }],
  ])('an upload failure "%s"', async (text, error, signedIn, progress) => {
    const { c, errors } = setup({}, { publisher: { upload: async () => Promise.reject(new Error(text)) } });
    await c.open();
    await c.handlePublish();
    expect(errors).toEqual(error ? [error] : []);
    expect(c.signedIn).toBe(signedIn);
    expect(c.progress).toEqual(progress);
    expect(c.publishing).toBe(false);
  });

  it('a failed sign-in or sign-out says so, not that publishing failed', async () => {
    const refuse = async () => Promise.reject(new Error('the browser could not be opened'));
    const { c, errors } = setup({}, { publisher: { connect: refuse, disconnect: refuse } });
    await c.handleConnect();
    await c.handleDisconnect();
    expect(errors).toEqual([
      'Connecting to SoundCloud failed: the browser could not be opened',
      'Disconnecting from SoundCloud failed: the browser could not be opened',
    ]);
  });

  it('tags: trimmed, unique, input emptied', () => {
    const { c } = setup({ moodTags: [] });
    c.tagInput = ' x ';
    c.commitTag();
    c.tagInput = 'x';
    c.commitTag();
    expect(c.tags).toEqual(['x']);
    expect(c.tagInput).toBe('');
  });

  it('publish needs a non-blank title', async () => {
    const { c } = setup();
    await c.open();
    c.title = '   ';
    expect(c.canPublish).toBe(false);
  });
});
