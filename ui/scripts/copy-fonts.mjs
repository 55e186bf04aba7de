// Copies the page's fonts from their npm packages to static/fonts under fixed names, so the
// entry page can preload them and the stylesheet can name them.
import { copyFileSync, mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const fonts = [
  ['dm-sans', 'dm-sans-latin-400-normal.woff2', 'DMSans-Regular.woff2'],
  ['dm-sans', 'dm-sans-latin-500-normal.woff2', 'DMSans-Medium.woff2'],
  ['dm-sans', 'dm-sans-latin-600-normal.woff2', 'DMSans-SemiBold.woff2'],
  ['dm-mono', 'dm-mono-latin-400-normal.woff2', 'DMMono-Regular.woff2'],
  ['dm-mono', 'dm-mono-latin-500-normal.woff2', 'DMMono-Medium.woff2'],
];
const out = join(root, 'static', 'fonts');
mkdirSync(out, { recursive: true });
for (const [pkg, file, name] of fonts) {
  copyFileSync(join(root, 'node_modules', '@fontsource', pkg, 'files', file), join(out, name));
}
