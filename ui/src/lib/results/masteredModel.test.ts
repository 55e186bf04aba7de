import { describe, expect, it, vi } from 'vitest';
import {
  type MasteredFacts,
  actions,
  bodyCase,
  cleanupOnRemoval,
  initialHasExported,
  isTemporaryOutput,
  publishMeta,
  publishTarget,
  readSourceOf,
  remasterRecord,
  showFindings,
} from './masteredModel';

const facts = (over: Partial<MasteredFacts> = {}): MasteredFacts => ({
  viewOnly: false,
  streaming: false,
  automation: null,
  fromHistory: false,
  readSource: '/art/1.wav',
  readSourceExists: true,
  hasExported: false,
  exportedPath: null,
  exportedExists: false,
  playerUnavailable: false,
  view: 'player',
  ...over,
});

const hint = { format: 'mp3', bitrate: 320, bitDepth: 24 };

describe('result screen rules', () => {
  it('takes the read path, else the initial export', () => {
    expect(readSourceOf('/a', '/b')).toBe('/a');
    expect(readSourceOf(null, '/b')).toBe('/b');
    expect(readSourceOf(null, null)).toBeNull();
    expect(initialHasExported('/b', true)).toBe(true);
    expect(initialHasExported('/b', false)).toBe(false);
    expect(initialHasExported('', true)).toBe(false);
  });

  it.each([
    [{ viewOnly: true, streaming: true, automation: {} }, 'viewOnly'],
    [{ streaming: true, automation: { points: [] } }, 'exportPanel'],
    [{ streaming: true, automation: null }, 'player'],
    [{}, 'player'],
  ])('%j shows the %s body', (over, want) => expect(bodyCase(facts(over))).toBe(want));

  it('offers the actions that have a file behind them', () => {
    expect(actions(facts())).toEqual({
      exportButton: true,
      publish: true,
      showInFinder: false,
      viewSwitch: 'Check Findings',
    });
    expect(
      actions(
        facts({
          readSourceExists: false,
          hasExported: true,
          exportedPath: '/e.wav',
          exportedExists: true,
          view: 'findings',
        }),
      ),
    ).toEqual({ exportButton: false, publish: true, showInFinder: true, viewSwitch: '‹ Back' });
    expect(actions(facts({ readSourceExists: false }))).toMatchObject({ publish: false });
  });

  it('drops the view switch and shows the findings once the player is unavailable', () => {
    const f = facts({ playerUnavailable: true });
    expect(actions(f).viewSwitch).toBeNull();
    expect(showFindings(f)).toBe(true);
    expect(showFindings(facts())).toBe(false);
  });

  it('publishes the readable master, else the export, else from memory', () => {
    expect(publishTarget(facts(), hint)).toEqual({ filePath: '/art/1.wav', formatHint: hint });
    expect(
      publishTarget(
        facts({ readSourceExists: false, hasExported: true, exportedPath: '/e.mp3', exportedExists: true }),
        hint,
      ),
    ).toEqual({ filePath: '/e.mp3', formatHint: hint });
    expect(publishTarget(facts({ readSourceExists: false }), hint)).toEqual({ filePath: null, formatHint: null });
  });

  it('builds the publish metadata', () => {
    expect(publishMeta({ file: 'Song.FLAC' }, { genre_detection: { bucket: 'techno' }, rhythm: { bpm: 140 } })).toEqual(
      { defaultTitle: 'Song', genreClassification: 'techno', moodTags: ['fast'] },
    );
    expect(publishMeta({ file: 'x.wav' }, null)).toEqual({
      defaultTitle: 'x',
      genreClassification: null,
      moodTags: [],
    });
  });

  it('hands over only the run inputs for a re-master', () => {
    const r = remasterRecord('/m/a.wav', { file: 'a.wav' }, { lufs: -9 });
    expect(r).toMatchObject({
      id: '',
      date: '',
      style: '',
      mode: '',
      originalLufs: 0,
      masteredLufs: 0,
      inPath: '/m/a.wav',
      file: 'a.wav',
    });
  });

  it.each([
    ['a master written without the artifact folder', '/tmp/corvane-render/a_mastered.wav', '/tmp', true],
    ['a render written to the temporary folder', '/tmp/a_render.wav', '/tmp/', true],
    ['the same on Windows', 'C:\\Temp\\corvane-render\\a_mastered.wav', 'C:\\Temp\\', true],
    [
      'the kept master, in a home folder under the temporary folder',
      '/tmp/home/u/.local/share/com.corvane.studio/artifacts/a__mastered',
      '/tmp',
      false,
    ],
    [
      'the kept master with the temporary folder at the root',
      '/home/u/.local/share/x/artifacts/a__mastered',
      '/',
      false,
    ],
    ['a folder whose name only begins like the temporary folder', '/tmpfiles/a.wav', '/tmp', false],
    ['a file further down the temporary folder', '/tmp/x/m.wav', '/tmp', false],
  ])('%s: temporary output %s', (_n, path, tmp, want) => expect(isTemporaryOutput(path, tmp)).toBe(want));

  it('deletes a fresh temporary master on removal, nothing from the history', async () => {
    const del = vi.fn(async () => undefined);
    await cleanupOnRemoval('/tmp/corvane-render/m_mastered.wav', false, async () => '/tmp', del);
    expect(del).toHaveBeenCalledWith('/tmp/corvane-render/m_mastered.wav');
    del.mockClear();
    await cleanupOnRemoval('/tmp/corvane-render/m_mastered.wav', true, async () => '/tmp', del);
    await cleanupOnRemoval('/art/m.wav', false, async () => '/tmp', del);
    expect(del).not.toHaveBeenCalled();
    await expect(
      cleanupOnRemoval(
        '/tmp/m.wav',
        false,
        async () => {
          throw new Error('x');
        },
        del,
      ),
    ).resolves.toBeUndefined();
  });
});
