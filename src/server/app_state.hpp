#pragma once
// The parsed command line and the read-only state every handler shares.

#include "fileapi/file_api.hpp"
#include "webdav/endpoint.hpp"

#include <boost/asio/ip/address.hpp>

#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace kovo {

struct Args {
    std::string content_dir = "./content";
    std::vector<asio::ip::address> allowed_ips;
    std::string dav_user = "admin";
    std::optional<std::string> dav_pass;
    bool dav_guest = false;
    bool file_api = false;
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
    std::shared_ptr<const fileapi::FileApi> file_api;  // the editor's APIs; null unless switched on
};

// Built once at start-up and never changed.
std::shared_ptr<const AppState> make_app_state(const Args& args);

}  // namespace kovo
