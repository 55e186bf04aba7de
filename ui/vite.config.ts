import { sveltekit } from '@sveltejs/kit/vite';
import { svelteTesting } from '@testing-library/svelte/vite';
import { defineConfig } from 'vitest/config';

export default defineConfig({
  plugins: [sveltekit(), svelteTesting()],
  server: { port: 1420, strictPort: true },
  preview: { port: 4173, strictPort: false },
  build: { target: 'es2022' },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.ts'],
    // A test that checks nothing fails instead of passing quietly.
    expect: { requireAssertions: true },
    setupFiles: ['src/test-setup.ts'],
    restoreMocks: true,
    // The machine running the suite may be busy; component tests can take seconds there.
    testTimeout: 30000,
  },
});
