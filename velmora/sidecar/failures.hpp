#pragma once
// The one mapping from a failure inside a handler's work to the code and text of its error
// event. Every handler runs its work through `mapped_failures`:
//
//   HandlerError (decode errors included)        passed on unchanged
//   OutputClosed (the event stream has gone)     passed on unchanged
//   WriteError (a failed write to disk)          WRITE_FAILED  "{write_prefix}{text}"
//   filesystem_error, OSError                    WRITE_FAILED  "{write_prefix}{text}" for work
//                                                that writes files, else as anything else
//   SndfileError (the audio library's failure)   `sndfile_code` "{sndfile_prefix}{text}"
//   anything else                                `code`        "{raised_prefix}{text}"
//
// So a full disk is WRITE_FAILED with the system's text in every command, never blamed on
// the source.

#include "velmora/core/errors.hpp"

#include <string>
#include <utility>

namespace velmora::sidecar {

struct FailureCodes {
    ErrorCode code;             ///< any failure not named above; Internal: passed on unchanged
    std::string raised_prefix;  ///< e.g. "master_track raised: "
    bool writes = true;         ///< the work writes files: system failures are write failures
    std::string write_prefix = "output write failed: ";
    ErrorCode sndfile_code = ErrorCode::Unreadable;
    std::string sndfile_prefix = "could not read audio: ";
};

/// Throws the HandlerError that the exception being handled maps to. Call inside a catch.
[[noreturn]] void rethrow_mapped(const FailureCodes& codes);

/// Runs `work` and maps whatever it throws through rethrow_mapped.
template <typename F>
auto mapped_failures(const FailureCodes& codes, F&& work) {
    try {
        return std::forward<F>(work)();
    } catch (...) {
        rethrow_mapped(codes);
    }
}

}  // namespace velmora::sidecar
