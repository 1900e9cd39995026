// Set by the build (vite.config.ts): true only in the page built for the browser test host.
declare const __VELMO_TEST_PAGE__: boolean;
