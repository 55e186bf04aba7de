// The updater's feed reading, version order and minisign signature check.
#include "shell/updater.hpp"

#include <gtest/gtest.h>

#include <sodium.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace up = corvane_shell::updater;

namespace {

// Standard base64 with padding, so 1 byte gives 4 characters. Every layer of the key and signature
// texts below goes through here.
std::string b64(const std::vector<std::uint8_t>& bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    // The length macro counts the terminating NUL, so 3 bytes get a 5-character buffer that is cut
    // to 4 here. A NUL left in would end up inside the joined key and signature texts.
    out.resize(std::strlen(out.c_str()));
    return out;
}

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// A minisign key pair and signatures made the way the minisign tool makes them.
struct Signer {
    std::uint8_t pk[crypto_sign_PUBLICKEYBYTES];
    std::uint8_t sk[crypto_sign_SECRETKEYBYTES];
    // The same for every Signer, so two signers differ only in their key pair until a test changes
    // this. The public key's comment line shows these bytes in reverse order.
    std::uint8_t keyid[8] = {1, 2, 3, 4, 5, 6, 7, 8};

    Signer() {
        // sodium_init() returns 1 when the library is already set up, so only a negative result is
        // a failure and each test can make its own Signer.
        if (sodium_init() < 0) throw std::runtime_error("sodium");
        crypto_sign_keypair(pk, sk);
    }

    /// The configuration's form: base64 of the two-line key text.
    std::string pubkey_b64() const {
        // The key line holds 2 algorithm bytes, the 8-byte key id and the 32-byte key: 42 bytes,
        // or 56 base64 characters.
        std::vector<std::uint8_t> key = {'E', 'd'};
        key.insert(key.end(), keyid, keyid + 8);
        key.insert(key.end(), pk, pk + 32);
        return b64(bytes_of("untrusted comment: minisign public key 0807060504030201\n" + b64(key) + "\n"));
    }

    /// The feed's form: base64 of the signature file's text. `prehash` picks the "ED" form.
    std::string sign_b64(const std::vector<std::uint8_t>& data, bool prehash = true,
                         const std::string& trusted = "timestamp:1790771796\tfile:corvane.AppImage") const {
        std::uint8_t sig[64];
        if (prehash) {
            // The prehashed form signs the 64-byte unkeyed BLAKE2b digest of the data, the legacy
            // form the data itself.
            std::uint8_t digest[crypto_generichash_BYTES_MAX];
            crypto_generichash(digest, sizeof digest, data.data(), data.size(), nullptr, 0);
            crypto_sign_detached(sig, nullptr, digest, sizeof digest, sk);
        } else {
            crypto_sign_detached(sig, nullptr, data.data(), data.size(), sk);
        }
        // The second letter tells the verifier which form was signed, so it has to follow the
        // branch taken above.
        std::vector<std::uint8_t> line = {'E', static_cast<std::uint8_t>(prehash ? 'D' : 'd')};
        line.insert(line.end(), keyid, keyid + 8);
        line.insert(line.end(), sig, sig + 64);
        // The global signature covers the 64 raw signature bytes followed by the trusted comment's
        // text, without its "trusted comment: " prefix. This binds the comment to this one
        // signature.
        std::vector<std::uint8_t> global_msg(sig, sig + 64);
        global_msg.insert(global_msg.end(), trusted.begin(), trusted.end());
        std::uint8_t global[64];
        crypto_sign_detached(global, nullptr, global_msg.data(), global_msg.size(), sk);
        std::string file = "untrusted comment: signature from minisign secret key\n" + b64(line) +
                           "\ntrusted comment: " + trusted + "\n" +
                           b64(std::vector<std::uint8_t>(global, global + 64)) + "\n";
        return b64(bytes_of(file));
    }
};

}  // namespace

TEST(UpdaterFeed, PicksThePlatformEntry) {
    const std::string feed = R"({"version":"1.4.0","notes":"n","pub_date":"2026-12-01T00:00:00Z","platforms":{
    "linux-x86_64":{"url":"https://u/plain","signature":"s1"},
    "linux-x86_64-appimage":{"url":"https://u/kind","signature":"s2"},
    "windows-x86_64":{"url":"https://u/win","signature":"s3"}}})";
    // Both Linux entries fit here, and the one that also names the package kind wins over the
    // plain one.
    auto r = up::parse_release(feed, "linux-x86_64", "appimage");
    EXPECT_EQ(r.version, "1.4.0");
    EXPECT_EQ(r.url, "https://u/kind");
    EXPECT_EQ(r.signature, "s2");
    // The feed has no "deb" entry, so the plain platform entry is the fallback.
    EXPECT_EQ(up::parse_release(feed, "linux-x86_64", "deb").url, "https://u/plain");
    auto top =
        up::parse_release(R"({"version":"2.0.0","url":"https://u/top","signature":"t"})", "linux-x86_64", "appimage");
    // Without a `platforms` object, the url at the top level is taken.
    EXPECT_EQ(top.url, "https://u/top");
}

TEST(UpdaterFeed, FailuresNameTheirCause) {
    struct Case {
        const char* feed;
        const char* message;
    };
    const Case cases[] = {
        {R"({"version":"1.4.0","platforms":{"windows-x86_64":{"url":"x","signature":"y"}}})",
         "the platform `linux-x86_64` was not found in the response `platforms` object"},
        {"<html>not json</html>", "the update feed is not a JSON object"},
        {R"({"platforms":{}})", "the update feed has no `version` text"},
        {R"({"version":"1.4.0","platforms":{"linux-x86_64":{"url":"x"}}})",
         "the platform entry has no `signature` text"},
    };
    // ADD_FAILURE() does not end the test, so a case that fails to throw still lets the remaining
    // ones run.
    for (const auto& c : cases) {
        try {
            up::parse_release(c.feed, "linux-x86_64", "appimage");
            ADD_FAILURE() << c.feed;
        } catch (const up::UpdateError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(UpdaterVersion, SemanticOrder) {
    struct Case {
        const char* a;
        const char* b;
        bool greater;
    };
    // Numbers compare as numbers, not text: 1.3.11 is above 1.3.10 and 1.3.9 below it, and rc.11
    // is above rc.2. A pre-release ranks below its own release, a leading "v" is accepted, and
    // build metadata does not count.
    const Case cases[] = {
        {"1.3.11", "1.3.10", true},      {"1.3.10", "1.3.10", false},         {"1.3.9", "1.3.10", false},
        {"2.0.0", "1.99.99", true},      {"1.4.0-beta.1", "1.3.10", true},    {"1.3.10-rc.1", "1.3.10", false},
        {"1.3.10", "1.3.10-rc.1", true}, {"1.0.0-rc.11", "1.0.0-rc.2", true}, {"1.0.0-beta", "1.0.0-alpha.9", true},
        {"v1.3.11", "1.3.10", true},     {"1.3.10+build.7", "1.3.10", false},
    };
    for (const auto& c : cases) EXPECT_EQ(up::version_greater(c.a, c.b), c.greater) << c.a << " vs " << c.b;
    // In turn: a missing part, a part that is no number, a leading zero, no text, and an empty
    // pre-release.
    for (const char* bad : {"1.3", "1.3.x", "01.3.10", "", "1.3.10-"})
        EXPECT_THROW(up::version_greater(bad, "1.3.10"), up::UpdateError) << bad;
}

TEST(UpdaterSignature, AcceptsTheSignedFileOnly) {
    Signer signer;
    auto data = bytes_of("installer bytes \x01\x02");
    EXPECT_NO_THROW(up::verify_signature(signer.pubkey_b64(), signer.sign_b64(data, true), data));
    EXPECT_NO_THROW(up::verify_signature(signer.pubkey_b64(), signer.sign_b64(data, false), data));

    auto tampered = data;
    // Flips one bit of the last byte, 0x02 to 0x03.
    tampered.back() ^= 1;
    EXPECT_THROW(up::verify_signature(signer.pubkey_b64(), signer.sign_b64(data), tampered), up::UpdateError);

    Signer other;
    // With equal key ids, the rejection has to come from the signature check and not from
    // comparing ids.
    std::memcpy(other.keyid, signer.keyid, 8);
    EXPECT_THROW(up::verify_signature(signer.pubkey_b64(), other.sign_b64(data), data), up::UpdateError);
    // Now the ids differ too, and the error has to say so.
    other.keyid[0] = 9;
    try {
        up::verify_signature(signer.pubkey_b64(), other.sign_b64(data), data);
        ADD_FAILURE();
    } catch (const up::UpdateError& e) {
        EXPECT_STREQ(e.what(), "the update was signed with a different key");
    }
}

TEST(UpdaterSignature, ChecksTheTrustedComment) {
    Signer signer;
    auto data = bytes_of("payload");
    // Swap in another trusted comment while keeping the file signature: the global signature fails.
    auto file_b64 = signer.sign_b64(data);
    auto raw = up::base64_decode(file_b64);
    std::string text(raw.begin(), raw.end());
    // The search includes "timestamp" because the first line's "untrusted comment: " also contains
    // "trusted comment: ".
    auto at = text.find("trusted comment: timestamp");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, std::string("trusted comment: timestamp").size(), "trusted comment: timeXtamp");
    try {
        up::verify_signature(signer.pubkey_b64(), b64(bytes_of(text)), data);
        ADD_FAILURE();
    } catch (const up::UpdateError& e) {
        EXPECT_STREQ(e.what(), "the update signature's trusted comment does not match");
    }
    EXPECT_THROW(up::verify_signature(signer.pubkey_b64(), "not base64!", data), up::UpdateError);
    EXPECT_THROW(up::verify_signature("", signer.sign_b64(data), data), up::UpdateError);
}

namespace {

// The path starts from this source file's location as compiled and leads to tests/data/updates. A
// file that cannot be opened gives an empty string.
std::string read_text(const std::string& name) {
    auto path = std::filesystem::path(__FILE__).parent_path() / ".." / ".." / "data" / "updates" / name;
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

}  // namespace

// Fixtures made by the minisign tool (scripts/golden/minisign_update.py).
TEST(UpdaterSignature, AcceptsSignaturesOfTheMinisignTool) {
    const std::string pubkey = read_text("pubkey.b64");
    // The length pubkey_b64() gives as well: 113 bytes of key text make 152 characters. It also
    // stops the test early when the fixture could not be read.
    ASSERT_EQ(pubkey.size(), 152u);
    // The bytes 0 to 255 four times over, which must stay equal to the data the fixtures were
    // signed for.
    std::vector<std::uint8_t> payload(256 * 4);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i % 256);
    for (const char* sig : {"prehashed.sig.b64", "legacy.sig.b64"}) {
        EXPECT_NO_THROW(up::verify_signature(pubkey, read_text(sig), payload)) << sig;
        auto tampered = payload;
        tampered[100] ^= 0x40;
        EXPECT_THROW(up::verify_signature(pubkey, read_text(sig), tampered), up::UpdateError) << sig;
    }
}
