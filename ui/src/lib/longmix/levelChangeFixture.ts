// Test data shared by the long-mix tests and the review flow: a level change the measurement
// suggests, with strong evidence over a 12 s window and nothing applied yet.
import type { LevelChangeSuggestion } from './reviewModel';

/** A suggestion at `t` s recommending `rec` dB (null: none) for a detected change of `change` dB. */
export function levelChange(t: number, rec: number | null, change = 3): LevelChangeSuggestion {
  return {
    time_seconds: t,
    kind: 'suggestion',
    evidence_strength: 'strong',
    evidence: { window_seconds: 12, before_lufs: -14, after_lufs: -11, detected_change_db: change },
    recommended_adjustment_db: rec,
    active_gain_db: null,
  };
}
