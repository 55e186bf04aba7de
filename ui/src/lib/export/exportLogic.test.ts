import { describe, expect, it } from 'vitest';
import { EngineError } from '../engine/errors';
import {
  bitDepthOptions,
  defaultSavePath,
  doExport,
  exportFailureText,
  exportFailureToast,
  formatChoicePatch,
  lowerDepthRefusal,
  MOVED_OR_DELETED,
  pickerDitherHint,
  resolveReadableFile,
  saveFilter,
  type ExportDeps,
  type ExportHost,
} from './exportLogic';

describe('default save path', () => {
  it.each([
    ['C:\\Music\\Sets\\Live Set.WAV', 'Live Set.WAV', 'mp3', 'C:\\Music\\Sets/Live Set_mastered.mp3'],
    ['/home/u/a.flac', 'a.flac', 'wav', '/home/u/a_mastered.wav'],
    ['/home/u/a.aif', 'a.aif', 'aiff', '/home/u/a_mastered.aiff'],
    ['/home/u/tape.ogg', 'tape.ogg', 'wav', '/home/u/tape.ogg'],
    ['tune.mp3', 'tune.mp3', 'flac', 'tune_mastered.flac'],
  ])('%s as %s', (inPath, file, fmt, want) => expect(defaultSavePath(inPath, file, fmt)).toBe(want));

  it('one filter named by the format', () => expect(saveFilter('mp3')).toEqual({ name: 'MP3', extensions: ['mp3'] }));
});

function host(over: Partial<ExportHost> = {}) {
  const toasts: string[] = [];
  const exportedPaths: string[] = [];
  const h: ExportHost = {
    exporting: false,
    readSource: '/art/m.wav',
    inPath: '/music/t.wav',
    resultFile: 't.wav',
    settings: { exportFormat: 'flac', bitDepth: 24, dither: true, mp3BitRate: 320, flacCompressionLevel: 5 },
    setExporting(on) {
      h.exporting = on;
    },
    exported: (p) => exportedPaths.push(p),
    onShowToast: (t) => toasts.push(t),
    ...over,
  };
  return { h, toasts, exportedPaths };
}

function deps(over: Partial<ExportDeps> = {}) {
  const calls: unknown[] = [];
  const d: ExportDeps = {
    saveDialog: async (o) => (calls.push(['save', o]), '/out/t_mastered.flac'),
    pathExists: async () => true,
    sampleFormatOf: async () => ({ bits: 32, float: true }),
    encodeDisk: async (src, dst, fmt, opts) => (calls.push(['encode', src, dst, fmt, opts]), dst),
    ...over,
  };
  return { d, calls };
}

describe('doExport', () => {
  it('saves, converts and reports success', async () => {
    const { h, toasts, exportedPaths } = host();
    const { d, calls } = deps();
    await doExport(h, d);
    expect(calls).toEqual([
      ['save', { defaultPath: '/music/t_mastered.flac', filters: [{ name: 'FLAC', extensions: ['flac'] }] }],
      [
        'encode',
        '/art/m.wav',
        '/out/t_mastered.flac',
        'flac',
        { dither: true, mp3BitRate: 320, flacCompressionLevel: 5, bitDepth: 24 },
      ],
    ]);
    expect(exportedPaths).toEqual(['/out/t_mastered.flac']);
    expect(toasts).toEqual(['Exported successfully.']);
    expect(h.exporting).toBe(false);
  });

  it('a cancelled dialog does nothing and says nothing', async () => {
    const { h, toasts } = host();
    const { d, calls } = deps({ saveDialog: async () => null });
    await doExport(h, d);
    expect(calls).toEqual([]);
    expect(toasts).toEqual([]);
    expect(h.exporting).toBe(false);
  });

  it('a missing readable file shows the moved-or-deleted toast and writes nothing', async () => {
    const { h, toasts } = host();
    const { d, calls } = deps({ pathExists: async () => false });
    await doExport(h, d);
    expect(calls.filter((c) => (c as string[])[0] === 'encode')).toEqual([]);
    expect(toasts).toEqual([MOVED_OR_DELETED]);
  });

  it('an engine failure shows a sentence and frees the button', async () => {
    const { h, toasts } = host();
    const { d } = deps({
      encodeDisk: async () => {
        throw new EngineError('WRITE_FAILED', 'encode failed: MP3 cannot hold a sample rate of 96000 Hz');
      },
    });
    await doExport(h, d);
    expect(toasts).toEqual(["Export failed: Couldn't write the mastered file. Check disk space and permissions."]);
    expect(h.exporting).toBe(false);
  });

  it('refuses an export deeper than its source, before asking where to save', async () => {
    // The master is gone and the readable file is an earlier 16-bit export.
    const { h, toasts, exportedPaths } = host({
      readSource: '/music/t_mastered.wav',
      settings: { exportFormat: 'wav', bitDepth: 32, dither: true, mp3BitRate: 320, flacCompressionLevel: 5 },
    });
    const { d, calls } = deps({ sampleFormatOf: async () => ({ bits: 16, float: false }) });
    await doExport(h, d);
    expect(calls).toEqual([]);
    expect(exportedPaths).toEqual([]);
    expect(toasts).toEqual([
      'The full-quality master is no longer available: only a 16-bit copy of it is left. ' +
        'Master the track again to export a 32-bit float WAV.',
    ]);
    expect(h.exporting).toBe(false);
  });

  it('ignores a second click while exporting', async () => {
    const { h } = host({ exporting: true });
    const { d, calls } = deps();
    await doExport(h, d);
    expect(calls).toEqual([]);
  });

  // Every way an export can fail reaches the page as words, never as the reply's JSON.
  it.each([
    ['sidecar not ready', 'Export failed: sidecar not ready'],
    [new Error('no mastered audio in memory'), MOVED_OR_DELETED],
    ['no mastered audio in memory', MOVED_OR_DELETED],
    [
      { code: 'WRITE_FAILED', message: 'output write failed: No space left on device' },
      "Export failed: Couldn't write the mastered file. Check disk space and permissions.",
    ],
    [
      new EngineError('UNREADABLE', 'could not read audio: x'),
      "Export failed: Can't read this file. Try a different WAV.",
    ],
    [new EngineError('FILE_NOT_FOUND', 'src does not exist: /a'), "Export failed: Can't find that file."],
    [new EngineError('CRASHED', 'sidecar not ready'), 'Export failed: The audio engine crashed. Restart the app.'],
    [
      new EngineError('BAD_REQUEST', 'args.bitrate_kbps must be 32-320, got 400'),
      'Export failed: Internal: the app sent an invalid request to the audio engine.',
    ],
    [new EngineError('MEASURE_FAILED', 'the meter gave up'), 'Export failed: the meter gave up'],
    [{ code: 'SOMETHING_NEW', message: '' }, 'Export failed: Unknown error'],
    [{ code: 'SOMETHING_NEW' }, 'Export failed: Unknown error'],
    ['could not create temp WAV: Permission denied', 'Export failed: could not create temp WAV: Permission denied'],
  ])('failure %o', (e, want) => {
    expect(exportFailureToast(e)).toBe(want);
    expect(exportFailureText(e)).not.toMatch(/[{}]/);
  });
});

describe('lowerDepthRefusal', () => {
  const int = (bits: number) => ({ bits, float: false });
  const f32 = { bits: 32, float: true };
  it.each([
    ['the 32-bit float master, any depth', '/art/t__mastered', f32, 'wav', 32, false],
    ['a 24-bit copy as 24-bit FLAC', '/m/t_mastered.wav', int(24), 'flac', 24, false],
    ['a 24-bit copy as 16-bit WAV', '/m/t_mastered.wav', int(24), 'wav', 16, false],
    ['a 16-bit copy as 24-bit AIFF', '/m/t_mastered.aiff', int(16), 'aiff', 24, true],
    ['a 16-bit FLAC copy as 32-bit float WAV', '/m/t_mastered.flac', int(16), 'wav', 32, true],
    ['a 32-bit integer copy as 32-bit float', '/m/t.wav', int(32), 'wav', 32, false],
    ['an MP3 copy as a lossless WAV', '/m/t_mastered.mp3', null, 'wav', 16, true],
    ['an MP3 copy as MP3', '/m/t_mastered.mp3', null, 'mp3', 24, false],
    ['any copy as MP3', '/m/t.wav', int(16), 'mp3', 24, false],
    ['a header that cannot be read', '/m/t.wav', null, 'wav', 32, false],
    ['a folder with a dot, no extension', '/m/v1.mp3/t', f32, 'wav', 24, false],
  ] as const)('%s', (_n, path, source, format, depth, refused) => {
    const r = lowerDepthRefusal(path, source, format, depth);
    expect(r !== null).toBe(refused);
    if (r) expect(r).toMatch(/^The full-quality master is no longer available: .* Master the track again to export a /);
  });

  it('names what is left and what was asked for', () => {
    expect(lowerDepthRefusal('/m/t.mp3', null, 'flac', 24)).toBe(
      'The full-quality master is no longer available: only an MP3 copy of it is left. ' +
        'Master the track again to export a 24-bit FLAC.',
    );
  });
});

describe('resolveReadableFile', () => {
  const exists = (set: string[]) => async (p: string) => set.includes(p);
  it.each([
    [['/a', '/f'], { readPath: '/a', viewOnly: false }],
    [['/f'], { readPath: '/f', viewOnly: false }],
    [[], { readPath: null, viewOnly: true }],
  ])('existing %o', async (set, want) => {
    expect(await resolveReadableFile('/a', '/f', exists(set))).toEqual(want);
  });
});

describe('picker rules', () => {
  it('leaving WAV at 32f for FLAC sends the format and 24 bit together', () => {
    expect(formatChoicePatch('FLAC', 32)).toEqual({ value: 'flac', bitDepth: 24 });
    expect(formatChoicePatch('WAV', 32)).toEqual({ value: 'wav' });
    expect(formatChoicePatch('AIFF', 16)).toEqual({ value: 'aiff' });
  });

  it('bit depths by format and dither hints', () => {
    expect(bitDepthOptions('wav')).toEqual(['16', '24', '32f']);
    expect(bitDepthOptions('flac')).toEqual(['16', '24']);
    expect(bitDepthOptions('mp3')).toEqual([]);
    expect(pickerDitherHint(32)).toBe('Only applies to 16-bit exports. At 32f-bit the file stays bit-exact.');
  });
});
