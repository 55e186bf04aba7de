// The page has one palette: every colour token that a component reads is defined once, on the
// root of the shared sheet, and no component carries a fallback colour of its own for it.
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';

const LIB = join(__dirname, '..');

function sources(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const p = join(dir, e.name);
    if (e.isDirectory()) return sources(p);
    return /\.(svelte|css)$/.test(e.name) || (/\.ts$/.test(e.name) && !/\.test\.ts$/.test(e.name)) ? [p] : [];
  });
}

const files = sources(LIB).map((path) => ({ path, text: readFileSync(path, 'utf8') }));
const sheet = readFileSync(join(LIB, 'styles/global.css'), 'utf8');
const rootBlock = sheet.slice(sheet.indexOf(':root {'), sheet.indexOf('}', sheet.indexOf(':root {')));

/** The knobs a component sets on its own element: the chart band, the pill and card colours, the
 *  spinner's speed, a section button's share of its strip. They are not part of the palette. */
const KNOBS = ['--band', '--pill-color', '--c', '--speed', '--segment-flex'];

/** Tokens that a component sets on its own element (inline style or `style:--x`). */
const setInline = new Set(
  files.flatMap(({ text }) =>
    [...text.matchAll(/style:(--[\w-]+)|style="[^"]*?(--[\w-]+)\s*:/g)].map((m) => m[1] ?? m[2]),
  ),
);

describe('design tokens', () => {
  const used = files.flatMap(({ path, text }) =>
    [...text.matchAll(/var\((--[\w-]+)(\s*,)?/g)].map((m) => ({
      path: path.slice(LIB.length + 1),
      token: m[1],
      fallback: !!m[2],
    })),
  );

  it('every token read is defined in the shared sheet or set inline by its component', () => {
    const missing = used.filter(
      ({ token }) => !rootBlock.includes(`${token}:`) && !setInline.has(token) && !KNOBS.includes(token),
    );
    expect(missing).toEqual([]);
  });

  it('no component keeps a fallback colour for a token', () => {
    expect(used.filter((u) => u.fallback && !KNOBS.includes(u.token))).toEqual([]);
  });

  it('each shared token is defined exactly once', () => {
    const defined = [...rootBlock.matchAll(/^\s*(--[\w-]+):/gm)].map((m) => m[1]);
    expect(defined.length).toBeGreaterThan(20);
    expect(defined.filter((t, i) => defined.indexOf(t) !== i)).toEqual([]);
    const elsewhere = files.filter(
      ({ path, text }) => !path.endsWith('global.css') && defined.some((t) => text.includes(`${t}:`)),
    );
    expect(elsewhere.map((f) => f.path)).toEqual([]);
  });
});
