// The page's current screen: one record whose `screen` names the screen, with that screen's
// fields. A change of screen replaces the whole record.

type Json = Record<string, unknown>;

export type ScreenState =
  | { screen: 'boot' }
  | { screen: 'onboarding' }
  | { screen: 'dashboard' }
  | { screen: 'idle' }
  | { screen: 'analyzing'; path: string; stage: string }
  | { screen: 'analyzed'; path: string; report: Json; targetLufs: number }
  | { screen: 'review_draft'; inPath: string; report: Json; measurement: Json }
  | { screen: 'mastering'; path: string; stage: string; streaming: boolean; stageDetail?: string | null }
  | {
      screen: 'mastered';
      inPath: string;
      result: Json;
      report: Json;
      outPath?: string | null;
      render_id?: number | null;
      readPath?: string | null;
      fromHistory?: boolean;
      streaming?: boolean;
      automation?: Json | null;
      viewOnly?: boolean;
    }
  | { screen: 'cleanup' }
  | {
      screen: 'error';
      message: string;
      details: string;
      reportable?: boolean;
      eventType?: 'startup_failed' | 'crashed' | 'stalled';
    };

export type ScreenName = ScreenState['screen'];

/** The navigation bar's label per screen; screens without one show no bar. */
export const navLabels: Partial<Record<ScreenName, string>> = {
  idle: 'New Master',
  analyzing: 'Analyzing',
  analyzed: 'Review',
  review_draft: 'Review Draft',
  mastering: 'Mastering',
  mastered: 'Complete',
  cleanup: 'Repair',
  error: 'Error',
};

/** True while an analysis or a master runs (the screens a cancel applies to). */
export function jobRunning(s: ScreenState): boolean {
  return s.screen === 'analyzing' || s.screen === 'mastering';
}
