/*
 * Turns failures into text that can be reported: a fixed string for an error code, and a short
 * kind plus a readable message for an exception. The kind comes from testing the exception's
 * dynamic type from specific to general, so the order of the tests decides the result. The
 * functions share no state and can be called in any order.
 */
#include "velmora/core/errors.hpp"

#include <filesystem>
#include <new>
#include <nlohmann/json.hpp>
#include <system_error>

namespace velmora {

const char* code_text(ErrorCode code) noexcept {
    switch (code) {
        case ErrorCode::BadRequest:
            return "BAD_REQUEST";
        case ErrorCode::FileNotFound:
            return "FILE_NOT_FOUND";
        case ErrorCode::UnsupportedFormat:
            return "UNSUPPORTED_FORMAT";
        case ErrorCode::Unreadable:
            return "UNREADABLE";
        case ErrorCode::AnalyzeFailed:
            return "ANALYZE_FAILED";
        case ErrorCode::MasterFailed:
            return "MASTER_FAILED";
        case ErrorCode::MeasureFailed:
            return "MEASURE_FAILED";
        case ErrorCode::CleanupFailed:
            return "CLEANUP_FAILED";
        case ErrorCode::WriteFailed:
            return "WRITE_FAILED";
        case ErrorCode::InvalidAutomation:
            return "INVALID_AUTOMATION";
        case ErrorCode::StreamingRenderRequired:
            return "STREAMING_RENDER_REQUIRED";
        case ErrorCode::Internal:
            return "INTERNAL";
    }
    // Reached only by a value that matches no enumerator, such as one cast from an integer.
    return "INTERNAL";
}

std::string failure_kind(const std::exception& e) {
    // The virtual kind() answers for derived types too: a WriteError reports "OSError".
    if (auto* f = dynamic_cast<const Failure*>(&e)) return f->kind();
    if (dynamic_cast<const HandlerError*>(&e)) return "HandlerError";
    // Both JSON subtypes must precede their base class below, or they would come out as
    // "ValueError".
    if (dynamic_cast<const nlohmann::json::type_error*>(&e)) return "TypeError";
    if (dynamic_cast<const nlohmann::json::out_of_range*>(&e)) return "KeyError";
    if (dynamic_cast<const nlohmann::json::exception*>(&e)) return "ValueError";
    if (dynamic_cast<const std::filesystem::filesystem_error*>(&e)) return "OSError";
    if (dynamic_cast<const std::system_error*>(&e)) return "OSError";
    if (dynamic_cast<const std::bad_alloc*>(&e)) return "MemoryError";
    if (dynamic_cast<const std::invalid_argument*>(&e)) return "ValueError";
    if (dynamic_cast<const std::domain_error*>(&e)) return "ValueError";
    if (dynamic_cast<const std::out_of_range*>(&e)) return "IndexError";
    if (dynamic_cast<const std::length_error*>(&e)) return "ValueError";
    return "RuntimeError";
}

std::string failure_text(const std::exception& e) {
    std::string text = e.what();
    // For "[json.exception.type_error.302] x", "]" is at index 30, so 32 characters go and "x"
    // remains. Without a "] " the text stays whole.
    if (dynamic_cast<const nlohmann::json::exception*>(&e) && text.rfind("[json.exception.", 0) == 0)
        if (const auto end = text.find("] "); end != std::string::npos) text.erase(0, end + 2);
    return text;
}

}  // namespace velmora
