// Opens the built page in Debian's chromium (headless; every launch gets a fresh temporary
// profile, every page a fresh context) for one e2e file.
// The page gets a scripted stand-in for the desktop bridge: `handlers` maps a command name to
// the body of a function (args) => answer, evaluated in the page; the calls are recorded in
// window.__FAKE_CALLS__ and window.__FAKE_EMIT__(event, payload) delivers an event.
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core';
import { inject } from 'vitest';

export const CHROMIUM_FLAGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

export interface OpenedPage {
  page: Page;
  context: BrowserContext;
  close(): Promise<void>;
}

/** The scripted bridge, as page source. Handlers are function bodies taking `args`. */
export function fakeBridgeScript(handlers: Record<string, string>, storage: Record<string, string> = {}): string {
  const table = Object.entries(handlers)
    .map(([cmd, body]) => `${JSON.stringify(cmd)}: async (args) => { ${body} }`)
    .join(',\n');
  return `(() => {
  if (window.__CORVANE__) return;
  const seed = ${JSON.stringify(storage)};
  if (!sessionStorage.getItem('__seeded__')) {
    for (const [k, v] of Object.entries(seed)) localStorage.setItem(k, v);
    sessionStorage.setItem('__seeded__', '1');
  }
  const handlers = {${table}};
  const listeners = new Map();
  const channels = new Map();
  let nextChannel = 1;
  window.__FAKE_CALLS__ = [];
  window.__FAKE_EMIT__ = (name, payload) => {
    for (const fn of [...(listeners.get(name) || [])]) fn({ event: name, payload });
  };
  window.__FAKE_SEND__ = (id, message) => { const ch = channels.get(id); if (ch && ch.onmessage) ch.onmessage(message); };
  class Channel {
    constructor(onmessage) { this.id = nextChannel++; this.onmessage = onmessage || null; channels.set(this.id, this); }
    toJSON() { return '__CHANNEL__:' + this.id; }
  }
  async function invoke(cmd, args = {}) {
    const plain = JSON.parse(JSON.stringify(args ?? {}));
    window.__FAKE_CALLS__.push({ cmd, args: plain });
    const h = handlers[cmd];
    if (!h) throw 'command ' + cmd + ' not found';
    return h(plain);
  }
  function listen(name, fn) {
    if (!listeners.has(name)) listeners.set(name, new Set());
    listeners.get(name).add(fn);
    return Promise.resolve(() => listeners.get(name).delete(fn));
  }
  window.__CORVANE__ = Object.freeze({ invoke, listen, Channel,
    os: { arch: 'x86_64', exe_extension: '', family: 'unix', locale: 'en-US', os_type: 'linux', platform: 'linux', version: '6.1.0' } });
})();`;
}

let browser: Browser | undefined;

/** Opens the page at `path` with the scripted bridge installed before any page script runs. */
export async function openPage(
  handlers: Record<string, string> = {},
  options: {
    path?: string;
    storage?: Record<string, string>;
    viewport?: { width: number; height: number };
    /** Node functions the page can call as window[name](...) (handlers reach the real engine through them). */
    expose?: Record<string, (...args: any[]) => unknown>;
  } = {},
): Promise<OpenedPage> {
  if (!browser) {
    browser = await chromium.launch({
      executablePath: process.env.CORVANE_CHROMIUM ?? '/usr/bin/chromium',
      headless: true,
      // Scroll bars as the window draws them: they take room and show where a pane scrolls.
      ignoreDefaultArgs: ['--hide-scrollbars'],
      args: [...CHROMIUM_FLAGS],
    });
  }
  const context = await browser.newContext({ viewport: options.viewport ?? { width: 1280, height: 800 } });
  for (const [name, fn] of Object.entries(options.expose ?? {})) await context.exposeFunction(name, fn);
  await context.addInitScript({ content: fakeBridgeScript(handlers, options.storage) });
  const page = await context.newPage();
  await page.goto(new URL(options.path ?? '/', inject('baseUrl')).href);
  return { page, context, close: () => context.close() };
}

/** Closes the shared browser; call from afterAll of each e2e file. */
export async function closeBrowser(): Promise<void> {
  await browser?.close();
  browser = undefined;
}
