import adapter from '@sveltejs/adapter-static';
import { vitePreprocess } from '@sveltejs/vite-plugin-svelte';

/** One page, no server: the desktop program serves the static build from its own scheme. */
const config = {
  preprocess: vitePreprocess(),
  kit: {
    adapter: adapter({ fallback: 'index.html' }),
    // Absolute /_app/... paths: the shell serves the build at the root of its origin.
    paths: { relative: false },
  },
};

export default config;
