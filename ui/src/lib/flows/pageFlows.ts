// The job flows bound to the page's own services: the history store, the backend's render
// record, the readable-file search of the export module and the settings' destination table.
// The main page gives only what it owns itself: the screen, the settings, the history list,
// the current record id and the engine client.
import { invoke } from '../engine/backend';
import { resolveReadableFile } from '../export/exportLogic';
import { pathExists } from '../export/shellOps';
import { newUuid } from '../engine/uuid';
import {
  type HistoryRecord,
  addRecord,
  formatDuration,
  masterStyle,
  setRecordArtifactPath,
  setRecordRenderId,
} from '../stores/history';
import { type AppSettings, analysisStyleFor } from '../stores/settings';
import { type AudioStateSnapshot, type FlowEngine, type FlowScreen, type JobFlows, createJobFlows } from './jobFlows';

type Json = Record<string, unknown>;

export interface PageAccess {
  client(): FlowEngine | null;
  screen(): FlowScreen;
  setScreen(next: FlowScreen): void;
  settings(): AppSettings;
  setHistory(list: HistoryRecord[]): void;
  currentRecordId(): string | null;
  setCurrentRecordId(id: string | null): void;
}

export function createPageFlows(page: PageAccess): JobFlows {
  return createJobFlows({
    client: page.client,
    screen: page.screen,
    setScreen: page.setScreen,
    settings: page.settings,
    analysisStyleFor: (d) => analysisStyleFor(d as AppSettings['destination']),
    addRecord: (r) => addRecord(r as unknown as HistoryRecord) as unknown as Json[],
    setRecordRenderId: (id, renderId) => setRecordRenderId(id, renderId) as unknown as Json[],
    setRecordArtifactPath: (id, p) => setRecordArtifactPath(id, p) as unknown as Json[],
    setHistory: (list) => page.setHistory(list as unknown as HistoryRecord[]),
    currentRecordId: page.currentRecordId,
    setCurrentRecordId: page.setCurrentRecordId,
    getAudioState: () => invoke<AudioStateSnapshot>('get_audio_state'),
    resolveReadableFile: (artifact, fallback) => resolveReadableFile(artifact, fallback, pathExists),
    styleFor: (o, m, drive) => masterStyle(o, m, { proposed: { saturation_drive: drive } }),
    formatDuration,
    newUuid,
    now: () => new Date(),
  });
}
