// Manifest text as the console tool reads it back from its cache: parsed, written again and
// parsed once more. A ValueError is the expected answer to bad text.
#include "velmora/io/manifest.hpp"

#include "velmora/core/errors.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    Json value;
    try {
        value = parse_manifest_text(text);
    } catch (const ValueError&) {
        return 0;
    }
    // What the writer makes of a value the reader accepted must read back.
    const std::string written = manifest_text(value);
    try {
        (void)parse_manifest_text(written);
        (void)spaced_json_text(value);
    } catch (const ValueError&) {
        std::abort();
    }
    return 0;
}
