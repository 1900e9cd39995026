import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

// The built page is packed into the executable's asset table (src/webassets), so every picture and sound
// must stay a file of its own: nothing is inlined as a data URL. The "testhost" mode builds the page
// that the browser test host serves: only it carries the code the browser tests drive.
export default defineConfig(({ mode }) => ({
  plugins: [react()],
  define: { __VELMO_TEST_PAGE__: JSON.stringify(mode === 'testhost') },
  base: '/',
  build: {
    outDir: 'dist',
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    sourcemap: false,
    target: 'es2022',
  },
  server: { port: 5175, strictPort: true },
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'node',
  },
}));
