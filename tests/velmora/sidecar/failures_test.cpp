// The one mapping from a handler's failures to error codes.
#include "velmora/sidecar/failures.hpp"

#include "velmora/io/decode.hpp"
#include "velmora/sidecar/handler_error.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <new>

using namespace velmora;
using namespace velmora::sidecar;

// Each row throws one exception inside mapped_failures and compares the code and text that come
// out. The same exception appears under different FailureCodes, so the rows show which part of the
// result depends on the handler and which on the exception.
TEST(FailureMapping, EveryKindOfFailureGetsItsCode) {
    const FailureCodes master{ErrorCode::MasterFailed, "master_track raised: "};
    // The false makes file system errors count as the handler's own failure: the same full-disk
    // error gives WRITE_FAILED under master and ANALYZE_FAILED here. A WriteError stays
    // WRITE_FAILED under both.
    const FailureCodes analyze{ErrorCode::AnalyzeFailed, "analyze_track raised: ", false};
    // The last two values replace the code and prefix for audio library errors. SndfileError("bad
    // header") is UNREADABLE under master, but here it becomes WRITE_FAILED with "encode failed:
    // bad header".
    const FailureCodes encode{ErrorCode::Internal, "", true, "output write failed: ", ErrorCode::WriteFailed,
                              "encode failed: "};
    const auto full = [] {
        throw std::filesystem::filesystem_error("cannot create", "/x",
                                                std::make_error_code(std::errc::no_space_on_device));
    };
    // The codes pointer refers to the locals above, which outlive the table.
    struct Case {
        const char* name;
        const FailureCodes* codes;
        std::function<void()> fail;
        std::string code;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"decode error passes", &master, [] { throw DecodeError(ErrorCode::Unreadable, "could not read audio: x"); },
         "UNREADABLE", "could not read audio: x"},
        {"full disk", &master, [] { throw WriteError("No space left on device"); }, "WRITE_FAILED",
         "output write failed: No space left on device"},
        {"full disk while analysing", &analyze, [] { throw WriteError("No space left on device"); }, "WRITE_FAILED",
         "output write failed: No space left on device"},
        {"full disk while encoding", &encode, [] { throw WriteError("No space left on device"); }, "WRITE_FAILED",
         "output write failed: No space left on device"},
        {"file system, writing", &master, full, "WRITE_FAILED",
         "output write failed: filesystem error: cannot create: No space left on device [/x]"},
        {"file system, reading only", &analyze, full, "ANALYZE_FAILED",
         "analyze_track raised: filesystem error: cannot create: No space left on device [/x]"},
        {"audio library", &master, [] { throw SndfileError("bad header"); }, "UNREADABLE",
         "could not read audio: bad header"},
        {"audio library while encoding", &encode, [] { throw SndfileError("bad header"); }, "WRITE_FAILED",
         "encode failed: bad header"},
        {"anything else", &master, [] { throw ValueError("no audio"); }, "MASTER_FAILED",
         "master_track raised: no audio"},
        {"system failure, reading only", &analyze, [] { throw OSError("Permission denied"); }, "ANALYZE_FAILED",
         "analyze_track raised: Permission denied"},
    };
    for (const auto& c : cases) {
        // The lambda runs at once, so capturing the loop's row by reference is fine.
        const auto [code, message] = handler_error([&] { mapped_failures(*c.codes, c.fail); });
        EXPECT_EQ(code, c.code) << c.name;
        EXPECT_EQ(message, c.message) << c.name;
    }
    // With no code of its own, anything else reaches the loop unchanged (INTERNAL there).
    EXPECT_THROW(mapped_failures(encode, [] { throw ValueError("x"); }), ValueError);
    // Running out of memory also keeps its type, so a caller can still catch it as std::bad_alloc.
    EXPECT_THROW(mapped_failures(encode, [] { throw std::bad_alloc(); }), std::bad_alloc);
    // Without a failure the callable's return value comes straight through.
    EXPECT_EQ(mapped_failures(master, [] { return 7; }), 7);
}
