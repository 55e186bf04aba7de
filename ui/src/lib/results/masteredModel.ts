// Rules of the result screen apart from its layout: which body it shows, which actions are
// offered, what the publish dialog is given, and what the screen cleans up when it goes.
import { defaultPublishTitle, moodTagsFromRhythm } from './findings';

type Json = Record<string, unknown>;

export interface MasteredFacts {
  viewOnly: boolean;
  streaming: boolean;
  automation: unknown;
  fromHistory: boolean;
  readSource: string | null;
  readSourceExists: boolean;
  hasExported: boolean;
  exportedPath: string | null;
  exportedExists: boolean;
  playerUnavailable: boolean;
  view: 'player' | 'findings';
}

/** `readPath` when given, else the initial exported path. */
export function readSourceOf(
  readPath: string | null | undefined,
  initialExportedPath: string | null | undefined,
): string | null {
  return readPath || initialExportedPath || null;
}

/** An export exists for a result opened from the history with an exported path. */
export function initialHasExported(initialExportedPath: string | null | undefined, fromHistory: boolean): boolean {
  return !!initialExportedPath && fromHistory;
}

export type BodyCase = 'viewOnly' | 'exportPanel' | 'player';

/** Which body the screen shows, by the first matching case. */
export function bodyCase(f: Pick<MasteredFacts, 'viewOnly' | 'streaming' | 'automation'>): BodyCase {
  if (f.viewOnly) return 'viewOnly';
  if (f.streaming && f.automation) return 'exportPanel';
  return 'player';
}

/** Publishing needs a readable master or an export that still exists. */
export function canPublish(f: MasteredFacts): boolean {
  return f.readSourceExists || (f.hasExported && f.exportedExists);
}

export interface Actions {
  exportButton: boolean;
  publish: boolean;
  showInFinder: boolean;
  /** "Check Findings" in the player view, "‹ Back" in the findings view, or none. */
  viewSwitch: 'Check Findings' | '‹ Back' | null;
}

/** The action row (cases 1 and 2 have none of their own). */
export function actions(f: MasteredFacts): Actions {
  return {
    exportButton: f.readSourceExists,
    publish: canPublish(f),
    showInFinder: f.hasExported && f.exportedExists,
    viewSwitch: f.playerUnavailable ? null : f.view === 'player' ? 'Check Findings' : '‹ Back',
  };
}

/** What stands where the player was when a history record's master cannot be played. */
export function playerUnavailableText(why: string): string {
  return why ? `The master can't be played: ${why}` : "The master can't be played.";
}

/** The findings column shows in the findings view and whenever the player is unavailable. */
export function showFindings(f: Pick<MasteredFacts, 'view' | 'playerUnavailable'>): boolean {
  return f.view === 'findings' || f.playerUnavailable;
}

export interface FormatHint {
  format: string;
  bitrate: number;
  bitDepth: number;
}

export interface PublishTarget {
  filePath: string | null;
  formatHint: FormatHint | null;
}

/**
 * What the publish dialog gets: the readable master when it exists, else the export when it
 * exists; otherwise no file, and the dialog prepares one from the master in memory.
 */
export function publishTarget(f: MasteredFacts, hint: FormatHint): PublishTarget {
  if (f.readSource && f.readSourceExists) return { filePath: f.readSource, formatHint: hint };
  if (f.hasExported && f.exportedPath && f.exportedExists) return { filePath: f.exportedPath, formatHint: hint };
  return { filePath: null, formatHint: null };
}

/** The publish dialog's metadata from the result and the report. */
export function publishMeta(result: Json, report: Json | null | undefined) {
  const g = report?.genre_detection as Json | undefined;
  const bucket = g && typeof g === 'object' && typeof g.bucket === 'string' ? g.bucket : null;
  return {
    defaultTitle: defaultPublishTitle(typeof result.file === 'string' ? result.file : ''),
    genreClassification: bucket,
    moodTags: moodTagsFromRhythm(report?.rhythm),
  };
}

/** The toast when "Show in folder" fails: the file is gone, or it is there and no file manager
 *  could be started to show it. */
export function revealFailureText(fileExists: boolean): string {
  return fileExists ? 'No file manager could be started to show the file.' : 'File not found - it may have been moved.';
}

/** The record that "Re-master to export again" hands over: the run's inputs and nothing else. */
export function remasterRecord(inPath: string, result: Json, report: Json | null | undefined): Json {
  return {
    id: '',
    file: result.file,
    date: '',
    originalLufs: 0,
    masteredLufs: 0,
    style: '',
    mode: '',
    destination: null,
    duration: '',
    outPath: '',
    inPath,
    report,
    result,
  };
}

/**
 * True when `path` is one of the engine's temporary outputs: a file directly in the temporary
 * folder `tmp` (a render) or in its "corvane-render" folder (a master written without the
 * artifact folder). Folders are compared whole, "/" or "\\" separated, so a file deeper down, such
 * as a kept master in a home folder that itself lies under the temporary folder, is not one.
 */
export function isTemporaryOutput(path: string, tmp: string): boolean {
  const norm = (p: string) => p.replace(/\\/g, '/').replace(/\/+$/, '');
  const base = norm(tmp);
  const file = norm(path);
  const cut = file.lastIndexOf('/');
  if (!tmp || cut < 0) return false;
  const folder = file.slice(0, cut);
  return folder === base || folder === base + '/corvane-render';
}

/**
 * On removal: a fresh master's readable file that is one of the engine's temporary outputs is
 * deleted. Failures are ignored.
 */
export async function cleanupOnRemoval(
  readSource: string | null,
  fromHistory: boolean,
  getTempDir: () => Promise<string>,
  deleteFile: (path: string) => Promise<unknown>,
): Promise<void> {
  if (!readSource || fromHistory) return;
  try {
    const tmp = await getTempDir();
    if (isTemporaryOutput(readSource, tmp)) await deleteFile(readSource);
  } catch {
    // Leaving a temporary file behind is harmless.
  }
}
