import { defineConfig } from 'vitest/config';

// End-to-end flows: the built page served by `vite preview`, driven in Debian's chromium.
export default defineConfig({
  test: {
    environment: 'node',
    include: ['e2e/**/*.spec.ts'],
    // A test that checks nothing fails instead of passing quietly.
    expect: { requireAssertions: true },
    globalSetup: ['e2e/preview-server.ts'],
    testTimeout: 30000,
    hookTimeout: 60000,
    fileParallelism: false,
  },
});
