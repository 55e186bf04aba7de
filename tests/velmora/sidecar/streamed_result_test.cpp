// A result line whose one text member is streamed must be byte for byte the line the plain
// encoder writes; the base64 text must be RFC 4648's.

#include "velmora/core/base64.hpp"
#include "velmora/sidecar/loop.hpp"
#include "velmora/sidecar/protocol.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace velmora::sidecar {
namespace {

// A view without ownership: the string must live until the call using the view returns. Passing a
// temporary, as the calls below do, works because it lasts to the end of the full expression.
std::span<const std::uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The short inputs cover all three remainders of a division by three: "foo" needs no padding, "fo"
// one sign and "f" two. The predicted length must include the padding, so 4 input bytes give 8
// characters.
TEST(Base64, RfcVectorsAndStreamedPieces) {
    const struct {
        const char* in;
        const char* out;
    } rfc[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"}};
    for (const auto& c : rfc) {
        EXPECT_EQ(base64_encode(bytes(c.in)), c.out);
        EXPECT_EQ(base64_length(std::string(c.in).size()), std::string(c.out).size());
    }
    // Lengths around the streamed piece size (3 x 16384 bytes) and the group of 32 pieces
    // encoded side by side give the same text.
    std::string data;
    // 3,440,642 bytes: two full groups of 32 pieces, six more pieces and 2 bytes over, so the
    // longest run ends in padding. The multiplier is odd, so the pattern goes through all 256 byte
    // values before repeating.
    for (std::size_t i = 0; i < 3 * 16384 * 70 + 2; ++i) data += static_cast<char>((i * 131 + 7) & 0xff);
    // A piece is a multiple of three bytes, so pieces can be encoded separately and joined without
    // padding in between. One byte less than a group ends in one padding sign, one byte more in
    // two.
    constexpr std::size_t group = 32 * 49152;
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{49151}, std::size_t{49152}, std::size_t{49153},
                          group - 1, group, group + 1, data.size()}) {
        std::ostringstream out;
        base64_write(out, bytes(data.substr(0, n)));
        EXPECT_EQ(out.str(), base64_encode(bytes(data.substr(0, n)))) << n;
    }
    // Floats go out little-endian: 1.0f is 00 00 80 3f.
    std::ostringstream f;
    const float one[] = {1.0f, -2.0f};
    base64_write_f32le(f, one);
    const std::uint8_t le[] = {0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x00, 0xc0};
    EXPECT_EQ(f.str(), base64_encode(le));
}

// The three keys sit first, in the middle and last in the object, and two of them need care in
// encoding: a non-ASCII letter and a quote. The inserted text has no character that JSON would
// escape, so it can go between head and tail as it is.
TEST(StreamedResult, SplitLineEqualsThePlainEncoding) {
    const Json data = Json::parse(R"({"a\u00e9":1.5,"audio_b64":"","z":[null,true],"t\"x":"caf\u00e9"})");
    for (const char* key : {"a\u00e9", "audio_b64", "t\"x"}) {
        SCOPED_TRACE(key);
        Json full = data;
        full[key] = "QUJD";
        const SplitLine parts = encode_result_around("id-\u00e9", data, key);
        EXPECT_EQ(parts.head + "QUJD" + parts.tail, encode_result("id-\u00e9", full));
    }
    // With an empty text nothing goes in between, so head and tail alone must form the line. A key
    // that is not in the object throws.
    const SplitLine only = encode_result_around("7", Json{{"k", ""}}, "k");
    EXPECT_EQ(only.head + only.tail, encode_result("7", Json{{"k", ""}}));
    EXPECT_THROW(encode_result_around("7", Json{{"k", ""}}, "missing"), std::out_of_range);
}

TEST(StreamedResult, LoopWritesTheStreamedMemberInPlace) {
    LoopOptions o;
    o.heartbeat_seconds = 5.0;
    o.dispatcher = [](const std::string& cmd, const Json&, const velmora::ProgressFn&) -> Reply {
        if (cmd == "plain") return Json{{"x", 1}};
        // The null holds the place of the streamed text, which must come out between `before` and
        // `after`.
        Json d = {{"before", 1}, {"audio_b64", nullptr}, {"after", false}};
        return Reply(d, StreamedText{"audio_b64", [](std::ostream& out) { out << "AAAA"; }});
    };
    std::istringstream in("{\"id\":\"1\",\"cmd\":\"streamed\"}\n{\"id\":\"2\",\"cmd\":\"plain\"}\n");
    std::ostringstream out;
    run(in, out, "1.3.10", o);
    EXPECT_EQ(out.str(),
              "{\"event\":\"ready\",\"version\":\"1.3.10\"}\n"
              "{\"id\":\"1\",\"event\":\"result\",\"data\":{\"before\":1,\"audio_b64\":\"AAAA\",\"after\":false}}\n"
              "{\"id\":\"2\",\"event\":\"result\",\"data\":{\"x\":1}}\n");
    // The same reply made plain.
    Reply r(Json{{"audio_b64", 0}, {"n", 2}}, StreamedText{"audio_b64", [](std::ostream& s) { s << "QQ=="; }});
    // Materialising consumes the reply, hence the move, and `r` is not used afterwards. The number
    // 0 held in the member's place is replaced by the streamed text.
    EXPECT_EQ(std::move(r).materialise().dump(), R"({"audio_b64":"QQ==","n":2})");
}

}  // namespace
}  // namespace velmora::sidecar
