// Audio files for tests: short tones written by sox into a private temporary folder, and a
// byte-range reader over a file that answers like the backend's read_bytes.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { ReadBytes } from './sampleFormat';

/** The folder the tones go to; the caller removes it. */
export const fixtureDir = mkdtempSync(join(tmpdir(), 'corvane-audio-fixture-'));

/** A short stereo tone written by sox: `bits` bits in `encoding`, container by the name's ending. */
export function soxTone(
  name: string,
  bits: number,
  encoding: 'signed-integer' | 'floating-point',
  channels = 2,
): string {
  const path = join(fixtureDir, name);
  execFileSync('sox', [
    '-n',
    '-r',
    '44100',
    '-c',
    String(channels),
    '-b',
    String(bits),
    '-e',
    encoding,
    '-t',
    name.endsWith('.aifc') ? 'aifc' : name.endsWith('.aif') ? 'aiff' : 'wav',
    path,
    'synth',
    '0.02',
    'sine',
    '440',
  ]);
  return path;
}

/** Reads like the backend's read_bytes: exactly `len` bytes, or a rejection past the end. */
export function fileReader(path: string): ReadBytes {
  const bytes = readFileSync(path);
  return async (offset, len) => {
    if (offset + len > bytes.length) throw 'read_bytes read: short read';
    return [...bytes.subarray(offset, offset + len)];
  };
}
