// Shared set-up of the unit and component tests: every test starts with no bridge and a clean
// localStorage; tests that need the desktop program install the fake bridge themselves.
import { afterEach } from 'vitest';

afterEach(() => {
  delete (window as { __CORVANE__?: unknown }).__CORVANE__;
  window.localStorage.clear();
});
