// The header reader against files that sox writes, with soxi as the independent judge of each
// file's bits and encoding.
import { execFileSync } from 'node:child_process';
import { readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, describe, expect, it } from 'vitest';
import { exportSampleFormat, readSampleFormat, sameSampleFormat } from './sampleFormat';
import { fileReader, fixtureDir as dir, soxTone } from './soxFixture';

afterAll(() => rmSync(dir, { recursive: true, force: true }));

const soxi = (path: string) => ({
  bits: Number(execFileSync('soxi', ['-b', path]).toString().trim()),
  float: execFileSync('soxi', ['-e', path]).toString().includes('Floating'),
});

describe('readSampleFormat', () => {
  it.each([
    ['16-bit WAV', 'a16.wav', 16, 'signed-integer', 2],
    ['24-bit WAV', 'a24.wav', 24, 'signed-integer', 2],
    ['32-bit integer WAV', 'a32i.wav', 32, 'signed-integer', 2],
    ['32-bit float WAV', 'a32f.wav', 32, 'floating-point', 2],
    ['24-bit WAV with six channels (extensible format)', 'a24x6.wav', 24, 'signed-integer', 6],
    ['float WAV with six channels (extensible format)', 'a32fx6.wav', 32, 'floating-point', 6],
    ['16-bit AIFF', 'b16.aif', 16, 'signed-integer', 2],
    ['24-bit AIFF', 'b24.aif', 24, 'signed-integer', 2],
    ['float AIFF-C', 'c32f.aifc', 32, 'floating-point', 2],
  ] as const)('%s reads as soxi says', async (_n, name, bits, encoding, channels) => {
    const path = soxTone(name, bits, encoding, channels);
    expect(await readSampleFormat(fileReader(path))).toEqual(soxi(path));
  });

  it('skips the chunks before the format chunk', async () => {
    const wav = readFileSync(soxTone('junk.wav', 24, 'signed-integer'));
    const junk = Buffer.concat([Buffer.from('JUNK'), Buffer.from([5, 0, 0, 0]), Buffer.alloc(6)]); // odd size, one pad byte
    const path = join(dir, 'with-junk.wav');
    writeFileSync(path, Buffer.concat([wav.subarray(0, 12), junk, wav.subarray(12)]));
    expect(await readSampleFormat(fileReader(path))).toEqual({ bits: 24, float: false });
  });

  it.each([
    ['a text file', Buffer.from('not audio at all, just some text')],
    ['a header cut before its format chunk', Buffer.from('RIFF\x24\x00\x00\x00WAVEfmt ', 'latin1')],
    ['an empty file', Buffer.alloc(0)],
  ])('%s has no sample format', async (_n, bytes) => {
    const path = join(dir, 'bad.wav');
    writeFileSync(path, bytes);
    expect(await readSampleFormat(fileReader(path))).toBeNull();
  });

  it('an export depth of 32 is float, 16 and 24 are integers', () => {
    expect([16, 24, 32].map(exportSampleFormat)).toEqual([
      { bits: 16, float: false },
      { bits: 24, float: false },
      { bits: 32, float: true },
    ]);
    expect(sameSampleFormat({ bits: 32, float: false }, exportSampleFormat(32))).toBe(false);
    expect(sameSampleFormat(null, exportSampleFormat(24))).toBe(false);
  });
});
