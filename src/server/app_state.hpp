#pragma once
// The read-only state every handler shares: the settings and what start-up builds from them.

#include "server/args.hpp"

#include <boost/asio/ip/address.hpp>

#include <memory>
#include <unordered_set>

namespace kovo::webdav {
class Endpoint;
}

namespace kovo::fileapi {
class FileApi;
class EventFeed;
class HistoryApi;
}

namespace kovo::storage {
class VersionStore;
}

namespace kovo::search {
class SearchApi;
}

namespace kovo::voice {
class Service;
}

namespace kovo {

class LoginThrottle;

struct IpHash {
    std::size_t operator()(const boost::asio::ip::address& a) const;
};

struct AppState {
    const Args args;
    std::unordered_set<boost::asio::ip::address, IpHash> allowed_ips;  // args.allowed_ips, duplicates collapsed
    std::shared_ptr<const webdav::Endpoint> webdav;    // the WebDAV endpoint behind /dav
    std::shared_ptr<const fileapi::FileApi> file_api;  // the editor's APIs; null unless args.file_api
    std::vector<std::string> allowed_hosts;           // args.allowed_hosts in lower case
    std::unordered_set<std::string> allowed_origins;  // args.allowed_origins in lower case
    std::shared_ptr<LoginThrottle> login_throttle;    // the one thing here that changes: failed logins
    std::shared_ptr<const fileapi::HistoryApi> history_api;  // null unless args.file_api and a version store
    std::shared_ptr<const search::SearchApi> search;  // quick open and text search; null unless args.file_api
    std::shared_ptr<const fileapi::EventFeed> event_feed;  // /api/events; null unless args.file_api
    std::shared_ptr<const voice::Service> voice;       // null unless args.voice and the model is installed
};

// Built once at start-up and never changed. With `versions`, every file a request replaces or removes
// is kept there first.
std::shared_ptr<const AppState> make_app_state(const Args& args, std::shared_ptr<storage::VersionStore> versions = nullptr);

}  // namespace kovo
