// Global types of the page.
import type { CorvaneBridge } from '$lib/engine/bridge';

declare global {
  interface Window {
    __CORVANE__?: CorvaneBridge;
  }
}

export {};
