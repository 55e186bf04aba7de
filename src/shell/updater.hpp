#pragma once
// The updater's checks, without the network: reading the release feed, choosing this platform's
// entry, comparing versions, and verifying a download's minisign signature (Ed25519).
#include "shell/json.hpp"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace corvane_shell::updater {

/// Every failure of the updater; `what()` is the text the page receives.
class UpdateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The release the feed offers for this platform.
struct Release {
    std::string version;
    std::string notes;
    std::string pub_date;
    std::string url;
    std::string signature;  ///< base64 of the minisign signature file's text
    Json raw;               ///< the feed's release object as received
};

/// This build's target key: system name and processor joined by "-" ("linux-x86_64").
std::string target_key();

/// Reads the feed's JSON text and picks the entry for `target`: `platforms["{target}-{kind}"]`,
/// then `platforms[target]`, else the top-level `url`/`signature`. Throws UpdateError: the text
/// is not JSON, a field is missing, or (with `platforms` present) "the platform `{target}` was
/// not found in the response `platforms` object".
Release parse_release(std::string_view feed_text, const std::string& target, const std::string& installer_kind);

/// Semantic-version order: true when `a` is greater than `b` (pre-releases before their release;
/// build metadata ignored). Throws UpdateError for a text that is not a semantic version.
bool version_greater(std::string_view a, std::string_view b);

/// Verifies `data` against a minisign signature. `pubkey_b64` is the configuration's key (base64
/// of its two-line text), `signature_b64` the feed's (base64 of the signature file's text). Both
/// the legacy ("Ed") and the pre-hashed ("ED", BLAKE2b-512) forms are accepted; the key ids must
/// agree and the trusted comment's global signature must hold. Throws UpdateError otherwise.
void verify_signature(std::string_view pubkey_b64, std::string_view signature_b64,
                      const std::vector<std::uint8_t>& data);

/// Standard base64 (with padding) to bytes; throws UpdateError on bad input.
std::vector<std::uint8_t> base64_decode(std::string_view text);

}  // namespace corvane_shell::updater
