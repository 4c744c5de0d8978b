#pragma once
// The parsed command line and the read-only state every handler shares.

#include "webdav/endpoint.hpp"

#include <boost/asio/ip/address.hpp>

#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace kovo {

class LoginThrottle;

struct Args {
    std::string content_dir = "./content";
    std::vector<asio::ip::address> allowed_ips;
    std::string dav_user = "admin";
    std::optional<std::string> dav_pass;
    bool dav_guest = false;
    std::vector<std::string> allowed_hosts;    // --allow-host, lower case
    std::vector<std::string> allowed_origins;  // --allow-origin, lower case
    std::optional<std::string> dav_pass_file;
};

struct IpHash {
    std::size_t operator()(const asio::ip::address& a) const;
};

struct AppState {
    std::string content_dir;
    std::string dav_user;
    std::optional<std::string> dav_pass;
    std::unordered_set<asio::ip::address, IpHash> allowed_ips;
    std::shared_ptr<const webdav::Endpoint> dav_handler;
    bool dav_guest = false;
    std::vector<std::string> allowed_hosts;
    std::unordered_set<std::string> allowed_origins;
    std::shared_ptr<LoginThrottle> login_throttle;  // the one thing here that changes: failed logins
};

// Built once at start-up and never changed.
std::shared_ptr<const AppState> make_app_state(const Args& args);

}  // namespace kovo
