#pragma once
// How far a master is pushed toward its loudness target, one rule for both mastering routes:
// the target backs off for a peaky master (the crest of what the route's chain made), the
// push stops once the true-peak limiter has taken its budget of loudness, and a master left
// short of its target says so in its processing log and in the result's `target_not_reached`
// field.

#include "velmora/core/json.hpp"

#include <functional>

namespace velmora {

/// Rounds of a stepwise push at most, and the largest boost of one round, dB.
inline constexpr int PUSH_ROUNDS = 8;
inline constexpr double PUSH_MAX_BOOST_DB = 3.0;
/// Loudness, LU, that the limiter may take from a push in all (the boosts of the rounds less
/// the loudness they gained), at least.
inline constexpr double PUSH_REDUCTION_BUDGET_DB = 3.0;
/// The crest, dB, a peaky master may be limited down to before its push stops: past the
/// least budget, the limiter may go on taking loudness while the crest of what the chain made
/// stays above it after.
inline constexpr double PUSH_CREST_FLOOR_DB = 15.0;
/// A push stops once it is this close to its target, dB.
inline constexpr double PUSH_TOLERANCE_DB = 0.05;
/// How far below its target, LU, a master still counts as on target.
inline constexpr double TARGET_TOLERANCE_LU = 0.5;

/// Loudness-target back-off for a crest (peak over RMS, dB): min(2, max(0, (crest - 12) x 0.35)) dB.
double crest_backoff_db(double crest_db);

/// The loudness, LU, the limiter may take from a push of a master whose chain made this crest
/// (peak over RMS, dB): max(PUSH_REDUCTION_BUDGET_DB, crest - PUSH_CREST_FLOOR_DB). Sparse,
/// peaky material loses only its sharpest peaks to a deeper cut, and a route whose chain left
/// the peak-shaving colour stages out (so made a higher crest) may cut deeper for them.
double push_budget_lu(double crest_db);

/// How far a master is pushed.
struct PushPlan {
    double crest_db = 0.0;     ///< the crest the back-off and the budget read, dB
    double backoff_db = 0.0;   ///< crest_backoff_db(crest_db)
    double target_lufs = 0.0;  ///< the proposed target less the back-off
    double budget_lu = 0.0;    ///< push_budget_lu(crest_db)
};

/// The one rule of both routes, from the proposed target (LUFS) and the crest of what the
/// route's chain made (dB).
PushPlan push_plan(double proposed_target_lufs, double made_crest_db);

/// The push toward `target_lufs`, in rounds: `loudness()` measures the master as it stands
/// (LUFS; not finite ends the push), `boost(db)` raises (or lowers) it by that much and
/// limits it again. Each round boosts by the gap, at most PUSH_MAX_BOOST_DB (cuts are not
/// capped); the push ends within PUSH_TOLERANCE_DB of the target, after PUSH_ROUNDS rounds,
/// or once the loudness the limiter took (each round's boost less the loudness it gained, as
/// the next round measures it) adds up to `budget_lu` (push_budget_lu). The round that reaches
/// the budget keeps its boost. Returns the total boost, dB.
double push_toward_target(double target_lufs, double budget_lu, const std::function<double()>& loudness,
                          const std::function<void(double)>& boost);

/// Whether a master measured at `lufs` reached `target_lufs`: no more than the tolerance
/// below it. A master with no measurable loudness (silence) has nothing to reach.
bool target_reached(double lufs, double target_lufs);

/// Whether a master measured at `lufs` went past `target_lufs` by more than the tolerance.
/// A master with no measurable loudness is not over anything.
bool above_target(double lufs, double target_lufs);

/// The processing-log entry of a master left at `lufs` short of `target_lufs`:
/// {step "Loudness target not reached", applied false, reason "...LUFS of ... LUFS: more
/// loudness would flatten the peaks"}.
Json target_not_reached_entry(double lufs, double target_lufs);

/// The result field of the same: {target_lufs, mastered_lufs, short_by_lu} (one decimal each).
Json target_not_reached_field(double lufs, double target_lufs);

}  // namespace velmora
