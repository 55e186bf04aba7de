// What the flows share when they script the engine behind the fake bridge and read back what
// the page sent it.
import type { Page } from 'playwright-core';

/** One recorded bridge call. */
export type Call = { cmd: string; args: Record<string, unknown> };

/**
 * A `send_command` handler body. `body` runs with `line`, the parsed request line, and `emit(ev)`,
 * which answers it on "sidecar://event" a moment later under the request's id.
 */
export function engineHandler(body: string): string {
  return `
    const line = JSON.parse(args.payload);
    const emit = (ev) => setTimeout(() => window.__FAKE_EMIT__('sidecar://event', Object.assign({ id: line.id }, ev)), 20);
    ${body}
    return null;`;
}

/** Stored settings of a user who has been through the first-run tour. */
export function onboardedSettings(settings: Record<string, unknown>): Record<string, string> {
  return { 'velmora-settings': JSON.stringify({ hasOnboarded: true, ...settings }) };
}

/** Every bridge call the page has made so far. */
export async function bridgeCalls(page: Page): Promise<Call[]> {
  return (await page.evaluate(() => (window as unknown as { __FAKE_CALLS__: Call[] }).__FAKE_CALLS__)) as Call[];
}

/** The engine request lines among `calls`, parsed; their shapes differ by command. */
export function engineLinesIn(calls: Call[]): any[] {
  return calls.filter((c) => c.cmd === 'send_command').map((c) => JSON.parse(c.args.payload as string));
}
