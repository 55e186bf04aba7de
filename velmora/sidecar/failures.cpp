/*
 * Translates the exception being handled into the HandlerError a handler reports, using the codes
 * and prefixes in FailureCodes. rethrow_mapped sorts by exception type and leaves what has no rule
 * of its own to other.
 */
#include "velmora/sidecar/failures.hpp"

#include "velmora/sidecar/output.hpp"

#include <exception>
#include <filesystem>

namespace velmora::sidecar {

namespace {

// A failure that is not the disk's nor the audio library's.
[[noreturn]] void other(const FailureCodes& codes, const std::exception& e) {
    if (codes.code == ErrorCode::Internal) throw;  // the loop writes "{kind}: {text}"
    throw HandlerError(codes.code, codes.raised_prefix + failure_text(e));
}

}  // namespace

// Throwing again inside a try recovers the exception's type from a catch (...). With no exception
// in flight, the bare throw would end the process.
void rethrow_mapped(const FailureCodes& codes) {
    try {
        throw;
    } catch (const HandlerError&) {
        throw;
    } catch (const OutputClosed&) {
        throw;
    } catch (const WriteError& e) {
        throw HandlerError(ErrorCode::WriteFailed, codes.write_prefix + e.what());
    } catch (const std::filesystem::filesystem_error& e) {
        if (!codes.writes) other(codes, e);
        throw HandlerError(ErrorCode::WriteFailed, codes.write_prefix + e.what());
    } catch (const OSError& e) {
        if (!codes.writes) other(codes, e);
        throw HandlerError(ErrorCode::WriteFailed, codes.write_prefix + e.what());
    } catch (const SndfileError& e) {
        throw HandlerError(codes.sndfile_code, codes.sndfile_prefix + e.what());
    } catch (const std::exception& e) {
        // Must stay the last handler: placed earlier, it would catch the derived types first.
        other(codes, e);
    }
}

}  // namespace velmora::sidecar
