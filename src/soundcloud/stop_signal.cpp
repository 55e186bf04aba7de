/*
 * Keeps the flag as the cancelled state of one GIO cancellable.
 */
#include "soundcloud/stop_signal.hpp"

#include <gio/gio.h>

namespace corvane_lib::soundcloud {

StopSignal::StopSignal() : cancellable_(g_cancellable_new()) {}

// Drops only this object's own reference.
StopSignal::~StopSignal() { g_object_unref(cancellable_); }

// Firing again changes nothing.
void StopSignal::fire() { g_cancellable_cancel(cancellable_); }

}  // namespace corvane_lib::soundcloud
