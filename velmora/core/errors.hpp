#pragma once
// The engine's failures.
//
// `HandlerError` carries one of the stable codes below; the loop writes its code and
// message unchanged. Every other exception reaching the loop becomes INTERNAL with
// "{kind}: {text}", where kind is the short name `failure_kind` gives.
//
// The named failure types (ValueError, ...) are for engine code that has no code of its
// own to report; handlers map them to codes where the handler says so.

#include <stdexcept>
#include <string>

namespace velmora {

enum class ErrorCode {
    BadRequest,
    FileNotFound,
    UnsupportedFormat,
    Unreadable,
    AnalyzeFailed,
    MasterFailed,
    MeasureFailed,
    CleanupFailed,
    WriteFailed,
    InvalidAutomation,
    StreamingRenderRequired,
    Internal,
};

/// The wire text of a code ("BAD_REQUEST", ...). Never renumber or rename.
const char* code_text(ErrorCode code) noexcept;

class HandlerError : public std::runtime_error {
public:
    HandlerError(ErrorCode code, const std::string& message) : std::runtime_error(message), code_(code) {}
    ErrorCode code() const noexcept { return code_; }
    const char* code_text() const noexcept { return velmora::code_text(code_); }

private:
    ErrorCode code_;
};

/// Base of the engine's own named failures; `kind()` is the short type name.
class Failure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    virtual const char* kind() const noexcept = 0;
};

#define VELMORA_FAILURE(Name)                                        \
    class Name : public Failure {                                    \
    public:                                                          \
        using Failure::Failure;                                      \
        const char* kind() const noexcept override { return #Name; } \
    }

VELMORA_FAILURE(ValueError);    // an invalid value
VELMORA_FAILURE(KeyError);      // a missing key
VELMORA_FAILURE(TypeError);     // a value of the wrong type
VELMORA_FAILURE(OSError);       // a failed system call
VELMORA_FAILURE(RuntimeError);  // anything else the engine detects
VELMORA_FAILURE(MemoryError);   // work refused for its size

#undef VELMORA_FAILURE

/// A write to disk that failed (full disk, file size limit, I/O error). Its text is the
/// system's; handlers answer it with WRITE_FAILED in every command.
class WriteError : public OSError {
public:
    using OSError::OSError;
};

/// A failure reported by libsndfile outside the readers (writers); its text is the library's.
class SndfileError : public Failure {
public:
    using Failure::Failure;
    const char* kind() const noexcept override { return "LibsndfileError"; }
};

/// Short type name of any failure, for INTERNAL messages.
std::string failure_kind(const std::exception& e);

/// The text of any failure as a user may read it: what() without the JSON library's
/// "[json.exception.type_error.302] " tag, which names the library's internals.
std::string failure_text(const std::exception& e);

}  // namespace velmora
