// The shell's plugin and file commands that export, repair and publishing use.

import { invoke, invokePlugin } from '../engine/backend';

export { openUrl, revealItemInDir as revealInFolder } from '../engine/backend';

export interface FileFilter {
  name: string;
  extensions: string[];
}

/** The save dialog: the chosen path, or null when the user cancels. */
export async function saveDialog(options: { defaultPath?: string; filters?: FileFilter[] }): Promise<string | null> {
  const r = await invokePlugin('dialog', 'save', { options });
  return typeof r === 'string' ? r : null;
}

/** The open dialog: a path (or list with `multiple`), or null when the user cancels. */
export async function openDialog(options: { multiple?: boolean; filters?: FileFilter[] }): Promise<unknown> {
  return invokePlugin('dialog', 'open', { options });
}

/** True when the file system can read the path's metadata; never rejects for a missing file. */
export async function pathExists(path: string): Promise<boolean> {
  return (await invoke('path_exists', { path })) === true;
}
