// The colour the page shows at one point, read from a real screenshot of that pixel.
import { inflateSync } from 'node:zlib';
import type { Page } from 'playwright-core';

/** [r, g, b] of the window's pixel at (x, y) in CSS pixels (device scale 1). */
export async function pixelAt(page: Page, x: number, y: number): Promise<[number, number, number]> {
  const png = await page.screenshot({ clip: { x: Math.floor(x), y: Math.floor(y), width: 1, height: 1 } });
  // Chunks after the 8-byte signature: length, type, data, CRC. IHDR byte 9 is the colour type.
  let colourType = 2;
  const data: Buffer[] = [];
  for (let at = 8; at < png.length;) {
    const length = png.readUInt32BE(at);
    const type = png.toString('ascii', at + 4, at + 8);
    if (type === 'IHDR') colourType = png[at + 8 + 9];
    if (type === 'IDAT') data.push(png.subarray(at + 8, at + 8 + length));
    at += 12 + length;
  }
  // One pixel in one row: whatever the row's filter, with nothing to the left or above, the
  // stored bytes are the pixel's own.
  const row = inflateSync(Buffer.concat(data));
  if (colourType !== 2 && colourType !== 6) throw new Error(`unexpected PNG colour type ${colourType}`);
  return [row[1], row[2], row[3]];
}
