/*
 * Turns the parsed settings into the one state object that request handlers share. A single
 * Storage over the content directory goes to the WebDAV endpoint and to the file, history and
 * event services, while search works from the directory path itself. A service whose switch or
 * prerequisite is absent stays null, so its pointer has to be tested before use.
 */
#include "server/app_state.hpp"

#include "fileapi/event_feed.hpp"
#include "common/text.hpp"
#include "fileapi/file_api.hpp"
#include "fileapi/history_api.hpp"
#include "search/search_api.hpp"
#include "server/host_check.hpp"
#include "server/login_throttle.hpp"
#include "server/origin_check.hpp"
#include "voice/service.hpp"
#include "webdav/endpoint.hpp"

#include <functional>

namespace kovo {

std::size_t IpHash::operator()(const boost::asio::ip::address& a) const
{
    // An IPv4 address hashes by its 32-bit number, an IPv6 one by its 16 raw bytes. The IPv6 scope
    // id is left out, so addresses differing only in scope share a hash and are told apart by the
    // set's equality test.
    if (a.is_v4()) return std::hash<unsigned>()(a.to_v4().to_uint());
    auto bytes = a.to_v6().to_bytes();
    return std::hash<std::string_view>()(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::shared_ptr<const AppState> make_app_state(const Args& args, std::shared_ptr<storage::VersionStore> versions)
{
    std::unordered_set<boost::asio::ip::address, IpHash> allowed;
    // The parser let only valid addresses, hosts and origins through.
    for (const std::string& ip : args.allowed_ips) allowed.insert(boost::asio::ip::make_address(ip));
    std::vector<std::string> hosts;
    for (const std::string& host : args.allowed_hosts) hosts.push_back(*parse_allowed_host(host));
    std::unordered_set<std::string> origins;
    for (const std::string& origin : args.allowed_origins) origins.insert(*parse_allowed_origin(origin));
    // The one storage of the content directory, for both protocols; with a version store, what they
    // replace or remove is kept there first.
    auto store = std::make_shared<const storage::Storage>(args.content_dir, versions);
    auto file_api = args.file_api ? std::make_shared<const fileapi::FileApi>(store) : nullptr;
    // The parser let only a number of MiB through.
    std::size_t index_limit = static_cast<std::size_t>(*parse_decimal(args.search_memory)) << 20;
    // The limit is in bytes here: the default "512" shifted left by 20 is 536870912.
    auto search = args.file_api ? std::make_shared<const search::SearchApi>(args.content_dir, index_limit) : nullptr;
    // With --no-history the store pointer is null, and the file API then runs without a history
    // API.
    auto history_api = args.file_api && versions ? std::make_shared<const fileapi::HistoryApi>(store, versions) : nullptr;
    auto event_feed = args.file_api ? std::make_shared<const fileapi::EventFeed>(store) : nullptr;
    std::shared_ptr<const voice::Service> voice;
    if (auto model = voice::Model::debian(); args.voice && model.present())
        voice = std::make_shared<const voice::Service>(std::move(model), voice::Limits{.dictations = std::stoi(args.voice_max)});
    // The initialisers are positional, so they must keep the order in which AppState declares its
    // members.
    return std::make_shared<const AppState>(AppState{args, std::move(allowed),
                                                     std::make_shared<const webdav::Endpoint>(store),
                                                     std::move(file_api), std::move(hosts), std::move(origins),
                                                     std::make_shared<LoginThrottle>(), std::move(history_api), std::move(search),
                                                     std::move(event_feed),
                                                     std::move(voice)});
}

}  // namespace kovo
