/*
 * Builds the form for each of the two grants, posts it and turns the answer into a token record.
 * Both public functions end in request_tokens, which separates transport failures and statuses
 * outside 2xx from successes and hands only a 2xx body to tokens_from_answer. The Grant value
 * travels along to choose the error texts. The refresh path also passes on the token it sent, so
 * that the record keeps it when the answer brings no new one.
 */
#include "soundcloud/token_exchange.hpp"

#include "platform/http.hpp"
#include "platform/utf8.hpp"
#include "shell/args.hpp"
#include "soundcloud/client_settings.hpp"

#include <ctime>

namespace corvane_lib::soundcloud {

using corvane_shell::CommandError;
namespace {

using corvane_shell::Json;

enum class Grant { exchange, refresh };

// Lifetime in seconds assumed when the answer has no expires_in or as_u64 gives nothing for it.
constexpr std::uint64_t kDefaultExpiresIn = 3600;

// Reads the record from a 2xx answer's body. `sent_refresh` stands in for a missing refresh token.
SoundcloudTokens tokens_from_answer(const std::string& body, Grant grant, const std::string& sent_refresh) {
    Json answer;
    try {
        answer = Json::parse(body);
    } catch (const Json::parse_error& e) {
        throw CommandError(std::string(grant == Grant::exchange ? "parse token response failed: "
                                                                : "parse refresh response failed: ") +
                           e.what());
    }
    // Looks a member up without throwing. An answer that is valid JSON but no object, such as []
    // or null, has no members and so ends in the missing access_token error.
    auto member = [&](const char* name) -> const Json* {
        if (!answer.is_object()) return nullptr;
        auto it = answer.find(name);
        return it == answer.end() ? nullptr : &*it;
    };
    const Json* access = member("access_token");
    if (!access || !access->is_string()) throw CommandError("missing access_token in response");
    SoundcloudTokens t;
    t.access_token = access->get<std::string>();
    const Json* refresh = member("refresh_token");
    // A refresh_token that is null or not a string counts as absent. An exchange passes an empty
    // sent_refresh, so its record then gets an empty refresh token. Only a token taken from the
    // answer goes through the character check below.
    const bool answered_refresh = refresh && refresh->is_string();
    t.refresh_token = answered_refresh ? refresh->get<std::string>() : sent_refresh;
    // The tokens later go into request headers as they are: a line break there would add headers.
    if (!holds_only_token_characters(t.access_token) ||
        (answered_refresh && !holds_only_token_characters(t.refresh_token)))
        throw CommandError(std::string(grant == Grant::exchange ? "token response" : "refresh response") +
                           " refused: a token holds characters that a token may not hold");
    const Json* expires = member("expires_in");
    std::optional<std::uint64_t> expires_in = expires ? corvane_shell::as_u64(*expires) : std::nullopt;
    // The clock is read once the answer is understood; a sum past the largest second saturates.
    auto now = static_cast<std::uint64_t>(std::time(nullptr));
    std::uint64_t in = expires_in.value_or(kDefaultExpiresIn);
    // The limit is tested by subtraction because the sum itself could wrap round to a small number
    // and make a fresh token look expired. With now = 1000 and in = 3600 the result is 4600.
    t.expires_at = in > UINT64_MAX - now ? UINT64_MAX : now + in;
    return t;
}

SoundcloudTokens request_tokens(const std::string& endpoint, platform::FormFields form, Grant grant,
                                const std::string& sent_refresh, std::chrono::milliseconds limit) {
    platform::HttpRequest http;
    http.url = endpoint;
    http.body = platform::FormBody{std::move(form)};
    http.limit = limit;
    auto result = platform::send(http);
    using platform::HttpFailure;
    if (auto* f = std::get_if<HttpFailure>(&result)) {
        // Only the transfer step gets a text that depends on the grant; a failure at another step
        // is reported as a client build failure for both.
        if (f->step == HttpFailure::Step::transfer)
            throw CommandError((grant == Grant::exchange ? "token request failed: " : "refresh request failed: ") +
                               f->text);
        throw CommandError("client build failed: " + f->text);
    }
    const auto& answer = std::get<platform::HttpAnswer>(result);
    if (answer.status < 200 || answer.status > 299) {
        // The fixed text leaves out the status and the body, which the exchange error below
        // carries. A transfer failure has its own text above, so callers can tell a refused
        // refresh from a request that got no answer.
        if (grant == Grant::refresh) throw CommandError("REFRESH_FAILED");
        throw CommandError("token exchange failed (" + platform::status_text(answer.status) +
                           "): " + platform::utf8_lossy(answer.body));
    }
    return tokens_from_answer(answer.body, grant, sent_refresh);
}

}  // namespace

SoundcloudTokens exchange_code(const std::string& endpoint, const std::string& code,
                               const std::optional<std::string>& code_verifier, std::chrono::milliseconds limit) {
    // OAuth requires this redirect_uri to equal the one sent with the authorization request, so a
    // change to kRedirectUri must reach both.
    platform::FormFields form = {
        {"grant_type", "authorization_code"},
        {"client_id", resolve_client_id()},
        {"client_secret", resolve_client_secret()},
        {"redirect_uri", std::string(kRedirectUri)},
        {"code", code},
    };
    if (code_verifier) form.emplace_back("code_verifier", *code_verifier);
    return request_tokens(endpoint, form, Grant::exchange, "", limit);
}

SoundcloudTokens refresh_tokens(const std::string& endpoint, const std::string& refresh_token,
                                std::chrono::milliseconds limit) {
    platform::FormFields form = {
        {"grant_type", "refresh_token"},
        {"client_id", resolve_client_id()},
        {"client_secret", resolve_client_secret()},
        {"refresh_token", refresh_token},
    };
    return request_tokens(endpoint, form, Grant::refresh, refresh_token, limit);
}

}  // namespace corvane_lib::soundcloud
