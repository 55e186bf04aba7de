// Crash reports (gathered here, posted by the backend) and the feedback form (posted by the page).

import { invoke as backendInvoke, invokePlugin } from '../engine/backend';

const env = ((import.meta as unknown as { env?: Record<string, string | undefined> }).env ?? {}) as Record<
  string,
  string | undefined
>;

/** The maker's feedback endpoint; its host is a build setting. */
export const FEEDBACK_ENDPOINT = env.VITE_FEEDBACK_ENDPOINT ?? 'https://www.corvane.invalid/api/feedback';

export const LOG_TAIL_BYTES = 16384;
export const LOG_UNAVAILABLE = '(log unavailable)';

export interface CrashReport {
  event_type: string;
  version: string;
  os: string;
  log: string;
}

/**
 * Removes user names of home folders and audio file names:
 * "/home/ann/x" -> "~/x", "C:\Users\Ann\x" -> "~\x", ".../Side A.wav" -> ".../<redacted>.wav".
 */
export function redactLog(text: string): string {
  return text
    .replace(/(?:\/Users\/|\/home\/)[^/\n]+\//g, '~/')
    .replace(/[A-Za-z]:\\Users\\[^\\\n]+\\/g, '~\\')
    .replace(/([/\\])[^/\\\n]+\.(wav|flac|aiff?|mp3|m4a|aac|ogg|opus|wma)\b/gi, '$1<redacted>.$2');
}

export interface CrashShell {
  version(): Promise<string>;
  platform(): Promise<string>;
  osVersion(): Promise<string>;
  invoke(cmd: string, args?: unknown): Promise<unknown>;
}

/** The shell's readers used for a crash report. */
export function crashShell(): CrashShell {
  return {
    version: async () => String(await invokePlugin('app', 'version')),
    platform: async () => String(await invokePlugin('os', 'platform')),
    osVersion: async () => String(await invokePlugin('os', 'version')),
    invoke: (cmd, args) => backendInvoke(cmd, args as Record<string, unknown>),
  };
}

/** Gathers the report; every step that fails keeps its default. Never rejects. */
export async function collectCrashReport(eventType: string, shell: CrashShell = crashShell()): Promise<CrashReport> {
  const report: CrashReport = { event_type: eventType, version: 'unknown', os: 'unknown', log: LOG_UNAVAILABLE };
  try {
    report.version = await shell.version();
  } catch {
    /* keeps "unknown" */
  }
  try {
    const platform = await shell.platform();
    const version = await shell.osVersion();
    report.os = platform + ' ' + version;
  } catch {
    /* keeps "unknown" */
  }
  try {
    const tail = await shell.invoke('read_log_tail', { maxBytes: LOG_TAIL_BYTES });
    report.log = redactLog(typeof tail === 'string' ? tail : LOG_UNAVAILABLE);
  } catch {
    /* keeps "(log unavailable)" */
  }
  return report;
}

/** True only when the backend answered true. */
export async function submitCrashReport(
  report: CrashReport,
  note: string,
  email: string,
  invoke: (cmd: string, args?: Record<string, unknown>) => Promise<unknown> = backendInvoke,
): Promise<boolean> {
  try {
    const ok = await invoke('send_crash_report', {
      eventType: report.event_type,
      version: report.version,
      os: report.os,
      log: report.log,
      note,
      email,
    });
    return ok === true;
  } catch {
    return false;
  }
}

export type CrashStatus = 'idle' | 'sending' | 'sent' | 'failed';

export function crashButtonLabel(status: CrashStatus): string {
  return status === 'sending' ? 'Sending...' : status === 'failed' ? 'Retry' : 'Send report';
}

// ---- feedback -----------------------------------------------------------------------------------

export interface FeedbackFields {
  email: string;
  genre: string;
  daw: string;
  source: string;
  feedback: string;
}

export function feedbackValid(f: Pick<FeedbackFields, 'email' | 'genre'>): boolean {
  return f.email.includes('@') && f.genre !== '';
}

/** The posted body: the fields in their fixed order, then the build text and an empty bot field. */
export function feedbackBody(f: FeedbackFields, build: string): URLSearchParams {
  return new URLSearchParams([
    ['email', f.email],
    ['genre', f.genre],
    ['daw', f.daw],
    ['source', f.source],
    ['feedback', f.feedback],
    ['build', build ?? ''],
    ['bot-field', ''],
  ]);
}

/** One form POST to the feedback endpoint. */
export async function postFeedback(body: URLSearchParams, fetcher: typeof fetch = fetch): Promise<void> {
  await fetcher(FEEDBACK_ENDPOINT, {
    method: 'POST',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    body: body.toString(),
  });
}
