// The shell's updater as the page uses it: check for a newer release, download and install it
// with progress events, restart. Also the classification of a failed check.
import { bridge } from '../engine/bridge';
import { errorMessage } from '../engine/errors';
import { invokePlugin } from '../engine/backend';

/** The product website (a setting of the build). */
export const PRODUCT_WEBSITE = 'https://www.corvane.invalid';
export const PRODUCT_WEBSITE_NAME = 'corvane.invalid';
export const PRODUCT_WEBSITE_HOST = new URL(PRODUCT_WEBSITE).host;
export const MAKER_CREDIT = 'Made by the Corvane team';

/** One download event of the updater. */
export type DownloadEvent =
  | { event: 'Started'; data?: { contentLength?: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished'; data?: unknown };

/** A release newer than the running program. */
export interface UpdateHandle {
  version: string;
  currentVersion: string;
  date: string | null;
  body: string | null;
  rawJson: unknown;
  /** Downloads, verifies and installs; calls `onEvent` with the download events. */
  downloadAndInstall(onEvent?: (e: DownloadEvent) => void): Promise<void>;
}

interface CheckAnswer {
  version: string;
  currentVersion: string;
  date?: string | null;
  body?: string | null;
  rawJson?: unknown;
}

/** Asks the updater for a newer release: a handle, or null when the running version is current. */
export async function checkForUpdate(): Promise<UpdateHandle | null> {
  const answer = await invokePlugin<CheckAnswer | null>('updater', 'check');
  if (!answer) return null;
  return {
    version: answer.version,
    currentVersion: answer.currentVersion,
    date: answer.date ?? null,
    body: answer.body ?? null,
    rawJson: answer.rawJson ?? null,
    async downloadAndInstall(onEvent) {
      const b = bridge();
      if (!b) throw new Error('desktop bridge unavailable');
      const channel = new b.Channel<DownloadEvent>((e) => onEvent?.(e));
      await invokePlugin('updater', 'download_and_install', { onEvent: channel });
    },
  };
}

/** Restarts the program (the process plugin). */
export function restartApp(): Promise<void> {
  return invokePlugin<void>('process', 'restart');
}

/** "no_platform" when the failure says the platform was not found in the feed, else "failed". */
export function classifyUpdateError(error: unknown): 'no_platform' | 'failed' {
  const text = errorMessage(error);
  return /platform[\s\S]*not found/i.test(text) ? 'no_platform' : 'failed';
}

export type UpdateCheckStatus = 'idle' | 'checking' | 'current' | 'no_platform' | 'failed';

export const updateCheckHints: Readonly<Record<UpdateCheckStatus, string>> = {
  idle: 'Checks the update feed for a newer version.',
  checking: 'Checks the update feed for a newer version.',
  current: "You're on the latest version.",
  no_platform: `No update is published for this platform yet. Check ${PRODUCT_WEBSITE} for the latest version.`,
  failed: "Couldn't check - try again later.",
};

/** The settings dialog's check: ignored while one runs; a handle goes to `onFound` and the status
 *  stays "checking". Returns the new status. */
export async function runUpdateCheck(
  status: UpdateCheckStatus,
  setStatus: (s: UpdateCheckStatus) => void,
  onFound: (u: UpdateHandle) => void,
  check: () => Promise<UpdateHandle | null> = checkForUpdate,
): Promise<void> {
  if (status === 'checking') return;
  setStatus('checking');
  try {
    const u = await check();
    if (u) onFound(u);
    else setStatus('current');
  } catch (e) {
    setStatus(classifyUpdateError(e));
  }
}
