// The sample format of a WAV, AIFF or FLAC file, read from its header through a byte-range
// reader, so that an export can tell whether a plain copy already has the depth the user chose,
// and whether its source holds the depth the export would claim.
//
// RIFF/WAVE (little-endian): "RIFF" size "WAVE", then chunks {id[4], size u32, body, a pad byte
// when size is odd}. "fmt ": format tag u16 @0 (1 integer PCM, 3 float, 0xFFFE extensible: the
// real tag is the first u16 of the sub-format GUID @24), bits per sample u16 @14.
// FORM/AIFF (big-endian): "FORM" size "AIFF"|"AIFC", then chunks as above. "COMM": sample size
// u16 @6; AIFC adds the compression type @18 ("NONE", "twos", "sowt": integer; "fl32", "fl64": float).
// FLAC: "fLaC", then the STREAMINFO block (always first): a 4-byte block header, then bits per
// sample minus one in the 5 bits that start at the low bit of body byte 12.
import { invoke } from './backend';

/** Bits per sample and whether the samples are floating point. */
export interface SampleFormat {
  bits: number;
  float: boolean;
}

/** Reads `len` bytes at `offset`; rejects when the file does not hold them. */
export type ReadBytes = (offset: number, len: number) => Promise<ArrayLike<number>>;

const MAX_CHUNKS = 64; // a real header has a handful; a corrupt one must not walk the whole file

const text4 = (b: ArrayLike<number>, at: number) => String.fromCharCode(b[at], b[at + 1], b[at + 2], b[at + 3]);
const u16le = (b: ArrayLike<number>, at: number) => b[at] | (b[at + 1] << 8);
const u32le = (b: ArrayLike<number>, at: number) =>
  (b[at] | (b[at + 1] << 8) | (b[at + 2] << 16)) + b[at + 3] * 2 ** 24;
const u16be = (b: ArrayLike<number>, at: number) => (b[at] << 8) | b[at + 1];
const u32be = (b: ArrayLike<number>, at: number) =>
  b[at] * 2 ** 24 + ((b[at + 1] << 16) | (b[at + 2] << 8) | b[at + 3]);

/**
 * The file's sample format, or null when the header is not a WAV or AIFF header this reader
 * knows (RF64, other encodings such as A-law, a header cut short, a read failure). Only header
 * bytes are read: each chunk that comes before the format chunk is skipped by its size.
 */
export async function readSampleFormat(read: ReadBytes): Promise<SampleFormat | null> {
  try {
    const head = await read(0, 12);
    if (text4(head, 0) === 'fLaC') {
      if ((head[4] & 0x7f) !== 0) return null;
      const body = await read(8, 14);
      return { bits: (((body[12] & 1) << 4) | (body[13] >> 4)) + 1, float: false };
    }
    const riff = text4(head, 0) === 'RIFF' && text4(head, 8) === 'WAVE';
    const form = text4(head, 0) === 'FORM' && (text4(head, 8) === 'AIFF' || text4(head, 8) === 'AIFC');
    if (!riff && !form) return null;
    let at = 12;
    for (let i = 0; i < MAX_CHUNKS; i++) {
      const chunk = await read(at, 8);
      const id = text4(chunk, 0);
      const size = riff ? u32le(chunk, 4) : u32be(chunk, 4);
      if (riff && id === 'fmt ') return waveFormat(await read(at + 8, Math.min(size, 40)));
      if (form && id === 'COMM') return aiffFormat(await read(at + 8, Math.min(size, 22)), text4(head, 8) === 'AIFC');
      at += 8 + size + (size % 2);
    }
    return null;
  } catch {
    return null;
  }
}

function waveFormat(body: ArrayLike<number>): SampleFormat | null {
  if (body.length < 16) return null;
  let tag = u16le(body, 0);
  if (tag === 0xfffe) tag = body.length >= 26 ? u16le(body, 24) : 0;
  const bits = u16le(body, 14);
  if (tag === 1) return { bits, float: false };
  if (tag === 3) return { bits, float: true };
  return null;
}

function aiffFormat(body: ArrayLike<number>, aifc: boolean): SampleFormat | null {
  if (body.length < 8) return null;
  const bits = u16be(body, 6);
  if (!aifc) return { bits, float: false };
  if (body.length < 22) return null;
  const kind = text4(body, 18);
  if (kind === 'NONE' || kind === 'twos' || kind === 'sowt') return { bits, float: false };
  if (kind === 'fl32' || kind === 'FL32') return { bits: 32, float: true };
  if (kind === 'fl64' || kind === 'FL64') return { bits: 64, float: true };
  return null;
}

/** The sample format in the header of the file at `path`, read through the backend's `read_bytes`. */
export function fileSampleFormat(path: string): Promise<SampleFormat | null> {
  return readSampleFormat((offset, len) => invoke<number[]>('read_bytes', { path, offset, len }));
}

/** The sample format that an export at `bitDepth` writes: 16 or 24-bit integers, 32 = 32-bit float. */
export function exportSampleFormat(bitDepth: number): SampleFormat {
  return bitDepth === 32 ? { bits: 32, float: true } : { bits: bitDepth, float: false };
}

export function sameSampleFormat(a: SampleFormat | null, b: SampleFormat): boolean {
  return a !== null && a.bits === b.bits && a.float === b.float;
}
