/*
 * Checks a peer's address against the allow-list and a request's Basic credentials against the
 * settings, and builds the 403 and 401 answers. Both checks only read the AppState. Each way the
 * credential check can fail gives the same 401 error, so a malformed header and a wrong password
 * look alike to the caller.
 */
#include "server/access.hpp"

#include "common/text.hpp"
#include "common/utf8.hpp"
#include "server/base64.hpp"

namespace kovo {

namespace {

// Compares without stopping at the first difference, so timing tells nothing about the secret.
bool same_secret(std::string_view given, std::string_view secret)
{
    // The lengths are folded in first: "abc" against "abcd" starts diff at 3 ^ 4 = 7, and no later
    // OR can clear it.
    std::size_t diff = given.size() ^ secret.size();
    for (std::size_t i = 0; i < given.size(); ++i)
        diff |= static_cast<unsigned char>(given[i]) ^ (i < secret.size() ? static_cast<unsigned char>(secret[i]) : 0u);
    return diff == 0;
}

}  // namespace

bool is_ip_allowed(const AppState& state, const std::optional<asio::ip::tcp::endpoint>& peer)
{
    if (state.allowed_ips.empty()) return true;
    // Once a list is set, a peer whose address is unknown is refused.
    if (!peer) return false;
    return state.allowed_ips.contains(peer->address());
}

Result<Done> check_basic_auth(const AppState& state, const Headers& headers)
{
    const HttpError refused{401};
    auto value = headers.find("authorization");
    if (!value || !is_visible_text(*value)) return refused;
    std::string_view v = *value;
    if (!v.starts_with("Basic ")) return refused;
    auto decoded = decode_base64(v.substr(6));
    if (!decoded || check_utf8(*decoded)) return refused;
    // The first colon splits, so "admin:a:b" is user "admin" with password "a:b".
    auto colon = decoded->find(':');
    if (colon == std::string::npos) return refused;
    std::string_view text = *decoded;
    bool user_ok = same_secret(text.substr(0, colon), state.args.dav_user);
    bool pass_ok = state.args.dav_pass && same_secret(text.substr(colon + 1), *state.args.dav_pass);
    if (!(user_ok & pass_ok)) return refused;
    return Done{};
}

Response access_denied() { return Response::text(403, "Access denied"); }

Response unauthorized()
{
    Response res;
    res.status = 401;
    res.headers.add("www-authenticate", "Basic realm=\"WebDAV\"");
    res.body = std::string("Unauthorized");
    return res;
}

}  // namespace kovo
