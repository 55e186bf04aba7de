#include "velmora/processors/loudness_push.hpp"

#include "velmora/core/numfmt.hpp"

#include <algorithm>
#include <cmath>

namespace velmora {

double crest_backoff_db(double crest_db) { return std::min(2.0, std::max(0.0, (crest_db - 12.0) * 0.35)); }

double push_budget_lu(double crest_db) {
    // A crest that cannot be read (silence) leaves the least budget.
    return std::isfinite(crest_db) ? std::max(PUSH_REDUCTION_BUDGET_DB, crest_db - PUSH_CREST_FLOOR_DB)
                                   : PUSH_REDUCTION_BUDGET_DB;
}

PushPlan push_plan(double proposed_target_lufs, double made_crest_db) {
    PushPlan plan;
    plan.crest_db = made_crest_db;
    plan.backoff_db = crest_backoff_db(plan.crest_db);
    plan.target_lufs = proposed_target_lufs - plan.backoff_db;
    plan.budget_lu = push_budget_lu(plan.crest_db);
    return plan;
}

// The loudness a round's limiting took is its boost less the loudness it gained: the limiter
// flattening peaks is what keeps the master from rising by the whole boost. Measured on the
// master's loudness alone, it reads the same whichever stages shaved the peaks before the
// limiter, so both routes stop at the same loudness.
double push_toward_target(double target_lufs, double budget_lu, const std::function<double()>& loudness,
                          const std::function<void(double)>& boost) {
    double total = 0.0;
    double taken_lu = 0.0;
    double previous = 0.0, last_step = 0.0;
    for (int round = 0; round < PUSH_ROUNDS; ++round) {
        const double lufs = loudness();
        if (!std::isfinite(lufs)) break;
        if (round > 0) {
            taken_lu += std::max(0.0, last_step - (lufs - previous));
            if (taken_lu >= budget_lu) break;
        }
        const double gap = target_lufs - lufs;
        if (std::abs(gap) < PUSH_TOLERANCE_DB) break;
        const double step = std::min(gap, PUSH_MAX_BOOST_DB);
        total += step;
        boost(step);
        previous = lufs;
        last_step = step;
    }
    return total;
}

bool target_reached(double lufs, double target_lufs) {
    return !std::isfinite(lufs) || lufs >= target_lufs - TARGET_TOLERANCE_LU;
}

bool above_target(double lufs, double target_lufs) {
    return std::isfinite(lufs) && lufs > target_lufs + TARGET_TOLERANCE_LU;
}

Json target_not_reached_entry(double lufs, double target_lufs) {
    return Json{{"step", "Loudness target not reached"},
                {"applied", false},
                {"reason", numfmt::fixed(lufs, 1) + " LUFS of " + numfmt::fixed(target_lufs, 1) +
                               " LUFS: more loudness would flatten the peaks"}};
}

Json target_not_reached_field(double lufs, double target_lufs) {
    return Json{{"target_lufs", numfmt::round_to(target_lufs, 1)},
                {"mastered_lufs", numfmt::round_to(lufs, 1)},
                {"short_by_lu", numfmt::round_to(target_lufs - lufs, 1)}};
}

}  // namespace velmora
