// The value every engine request rejects with, and the user texts of the engine's error codes.

/** An engine request's failure: the engine's code, or "CRASHED" when the request never reached
 *  the engine or the engine died under it. */
export class EngineError extends Error {
  readonly code: string;
  constructor(code: string, message: string) {
    super(message);
    this.name = 'EngineError';
    this.code = code;
  }
}

export function isEngineError(e: unknown): e is EngineError {
  return e instanceof EngineError;
}

/** The user's cancel ends requests with this message; it is never shown. */
export const CANCELLED = 'cancelled';

/** True for the rejection of a request the user cancelled (an EngineError or a plain text). */
export function isCancelled(e: unknown): boolean {
  return errorMessage(e) === CANCELLED;
}

/**
 * The page's one way to turn a failure into text: an error's message; a text itself ("" for null
 * or undefined); a record's `message`, else its `error` text, else the record as JSON.
 */
export function errorMessage(e: unknown): string {
  if (e instanceof Error) return e.message;
  if (e === null || e === undefined) return '';
  if (typeof e === 'object') {
    const r = e as { message?: unknown; error?: unknown };
    if (r.message !== undefined && r.message !== null) return String(r.message);
    if (typeof r.error === 'string') return r.error;
    return JSON.stringify(e);
  }
  return String(e);
}

export const engineErrorTexts: Readonly<Record<string, string>> = Object.freeze({
  BAD_REQUEST: 'Internal: the app sent an invalid request to the audio engine.',
  FILE_NOT_FOUND: "Can't find that file.",
  UNREADABLE: "Can't read this file. Try a different WAV.",
  ANALYZE_FAILED: 'Analysis failed.',
  MASTER_FAILED: 'Mastering failed.',
  WRITE_FAILED: "Couldn't write the mastered file. Check disk space and permissions.",
  CLEANUP_FAILED: 'Vinyl cleanup failed.',
  FILE_TOO_LONG: 'This file cannot be processed by this command.',
  STREAMING_RENDER_REQUIRED: 'This mix needs the streaming review route. Analyze it first, then render to disk.',
  UNSUPPORTED_FORMAT: 'Unsupported format. Use WAV, FLAC, AIFF, OGG, or MP3.',
  ICLOUD_NOT_DOWNLOADED: 'This file is still downloading from iCloud. Wait for the download to finish, then try again.',
  INTERNAL: 'Something went wrong in the audio engine.',
  CRASHED: 'The audio engine crashed. Restart the app.',
});

/** The user text of an engine error code; "Unknown error" for a code the table lacks. */
export function engineErrorText(code: string): string {
  return Object.prototype.hasOwnProperty.call(engineErrorTexts, code) ? engineErrorTexts[code] : 'Unknown error';
}
