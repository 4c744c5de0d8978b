#include "server/app_state.hpp"

#include "server/login_throttle.hpp"

#include <functional>

namespace kovo {

std::size_t IpHash::operator()(const asio::ip::address& a) const
{
    if (a.is_v4()) return std::hash<unsigned>()(a.to_v4().to_uint());
    auto bytes = a.to_v6().to_bytes();
    return std::hash<std::string_view>()(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::shared_ptr<const AppState> make_app_state(const Args& args)
{
    auto state = std::make_shared<AppState>();
    state->content_dir = args.content_dir;
    state->dav_user = args.dav_user;
    state->dav_pass = args.dav_pass;
    state->allowed_ips.insert(args.allowed_ips.begin(), args.allowed_ips.end());
    state->dav_handler = std::make_shared<const webdav::Endpoint>(args.content_dir);
    state->dav_guest = args.dav_guest;
    state->allowed_hosts = args.allowed_hosts;
    state->allowed_origins.insert(args.allowed_origins.begin(), args.allowed_origins.end());
    state->login_throttle = std::make_shared<LoginThrottle>();
    return state;
}

}  // namespace kovo
