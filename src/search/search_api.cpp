#include "search/search_api.hpp"

#include "common/blocking.hpp"
#include "common/json_text.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "fileapi/query_path.hpp"
#include "fileapi/refusal.hpp"
#include "search/fuzzy.hpp"
#include "search/matcher.hpp"
#include "search/results.hpp"
#include "storage/tree_scan.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace kovo::search {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t default_find_limit = 50;
constexpr std::size_t max_find_limit = 1000;
constexpr std::size_t default_search_limit = 10000;
constexpr std::size_t max_search_limit = 100000;
// A piece of the streamed answer goes out once it holds this much, or anything at all after this long,
// so the first lines show while the search goes on and a long search is not sent line by line.
constexpr std::size_t piece_target = 64 * 1024;
constexpr auto piece_wait = std::chrono::milliseconds(10);

constexpr fileapi::Refusal bad_limit{400, "The limit is not a number from 1"};
constexpr fileapi::Refusal not_a_folder{400, "Not a folder"};

std::string query_of(const Request& req)
{
    std::size_t question = req.target.find('?');
    return question == std::string::npos ? std::string() : req.target.substr(question + 1);
}

bool flag(std::string_view query, std::string_view key)
{
    auto value = fileapi::query_value(query, key);
    return value && (*value == "1" || *value == "true");
}

Result<std::size_t, fileapi::Refusal> limit_of(std::string_view query, std::size_t fallback, std::size_t most)
{
    auto value = fileapi::query_value(query, "limit");
    if (!value) return fallback;
    auto n = parse_decimal(*value);
    if (!n || *n == 0) return bad_limit;
    return static_cast<std::size_t>(std::min<std::uint64_t>(*n, most));
}

Response bad_request(std::string_view reason) { return Response::text(400, reason); }

bool is_text(std::string_view bytes)
{
    if (std::memchr(bytes.data(), '\0', std::min(bytes.size(), binary_probe))) return false;
    return !check_utf8(bytes);
}

// The answer of a text search, searched piece by piece on the blocking pool as the session takes it.
class SearchBody final : public BodySource {
public:
    SearchBody(Matcher matcher, storage::TreeScan scan, std::size_t limit)
        : matcher_(std::move(matcher)), scan_(std::move(scan)), limit_(limit)
    {
    }

    asio::awaitable<Result<std::string_view, std::error_code>> next() override
    {
        if (ended_) co_return std::string_view();
        auto fill = [this] { return this->fill(); };  // g++ 12 temporaries: see README
        co_await run_blocking(std::move(fill));
        co_return std::string_view(piece_);
    }

private:
    bool fill()
    {
        piece_.clear();
        auto began = Clock::now();
        while (piece_.size() < piece_target && (piece_.empty() || Clock::now() - began < piece_wait)) {
            const storage::TreeMember* member = scan_.next();
            if (!member || totals_.truncated) {
                append_done(piece_, totals_);
                ended_ = true;
                return true;
            }
            if (member->is_dir || member->size > max_file_size) continue;
            if (!scan_.read(bytes_, max_file_size) || !is_text(bytes_)) continue;
            bool any = false;
            matcher_.each_line(bytes_, [&](const LineMatch& match) {
                if (totals_.lines == limit_) {
                    totals_.truncated = true;
                    return false;
                }
                append_line(piece_, member->path, match);
                ++totals_.lines;
                any = true;
                return true;
            });
            totals_.files += any;
        }
        return true;
    }

    Matcher matcher_;
    storage::TreeScan scan_;
    std::size_t limit_;
    Totals totals_;
    std::string bytes_;  // of the file being searched
    std::string piece_;
    bool ended_ = false;
};

struct Ranked {
    int score;
    std::string path;
};

// Best first: higher score, then the shorter path, then by path.
bool better(const Ranked& a, const Ranked& b)
{
    if (a.score != b.score) return a.score > b.score;
    if (a.path.size() != b.path.size()) return a.path.size() < b.path.size();
    return a.path < b.path;
}

std::string ranked_paths(const std::string& root, const std::u32string& query, std::size_t limit)
{
    storage::TreeScan scan(root, "", fileapi::page_can_send);
    std::vector<Ranked> top;  // a heap whose first element is the worst kept
    auto worse_first = [](const Ranked& a, const Ranked& b) { return better(a, b); };
    std::string path;
    while (const storage::TreeMember* member = scan.next()) {
        path = member->path;
        if (member->is_dir) path += '/';
        auto score = fuzzy_score(query, path);
        if (!score) continue;
        Ranked candidate{*score, path};
        if (top.size() == limit) {
            if (!better(candidate, top.front())) continue;
            std::pop_heap(top.begin(), top.end(), worse_first);
            top.back() = std::move(candidate);
        } else {
            top.push_back(std::move(candidate));
        }
        std::push_heap(top.begin(), top.end(), worse_first);
    }
    std::sort(top.begin(), top.end(), better);
    std::string json = "[";
    for (const Ranked& r : top) {
        if (json.size() > 1) json += ',';
        json += '"';
        append_json_chars(json, r.path);
        json += '"';
    }
    json += ']';
    return json;
}

Response json_answer(std::string body)
{
    Response res;
    res.headers.add("content-type", "application/json");
    res.headers.add("cache-control", "no-store");
    res.body = std::move(body);
    return res;
}

}  // namespace

SearchApi::SearchApi(std::string content_dir) : root_(std::move(content_dir))
{
    while (root_.size() > 1 && root_.ends_with('/')) root_.pop_back();
}

asio::awaitable<Response> SearchApi::find(const Request& req) const
{
    std::string query = query_of(req);
    auto limit = limit_of(query, default_find_limit, max_find_limit);
    if (!limit) co_return fileapi::refusal_answer(limit.error());
    auto text = fileapi::query_value(query, "q").value_or("");
    if (check_utf8(text)) co_return bad_request("The search text is not UTF-8");
    std::u32string folded = fold_query(text);
    if (folded.empty()) co_return json_answer("[]");
    auto rank = [root = root_, folded, n = *limit] { return ranked_paths(root, folded, n); };
    std::string json = co_await run_blocking(std::move(rank));  // g++ 12 temporaries: see README
    co_return json_answer(std::move(json));
}

asio::awaitable<Response> SearchApi::search(const Request& req) const
{
    std::string query = query_of(req);
    auto limit = limit_of(query, default_search_limit, max_search_limit);
    if (!limit) co_return fileapi::refusal_answer(limit.error());
    Query q{fileapi::query_value(query, "q").value_or(""), flag(query, "case"), flag(query, "word"),
            flag(query, "regex")};
    if (check_utf8(q.text)) co_return bad_request("The search text is not UTF-8");
    auto matcher = Matcher::make(q);
    if (!matcher) co_return bad_request(matcher.error());
    auto dir = fileapi::resource_path_of(req.target);
    if (!dir) co_return fileapi::refusal_answer(dir.error());
    auto open = [root = root_, dir = std::string(fileapi::page_path(*dir))] {
        return storage::TreeScan(root, dir, fileapi::page_can_send);
    };
    storage::TreeScan scan = co_await run_blocking(std::move(open));  // g++ 12 temporaries: see README
    if (auto opened = scan.opened(); !opened) {
        if (opened.error() == std::errc::not_a_directory) co_return fileapi::refusal_answer(not_a_folder);
        co_return fileapi::refusal_answer(fileapi::storage_refusal(opened.error()));
    }
    Response res;
    res.headers.add("content-type", "application/x-ndjson");
    res.headers.add("cache-control", "no-store");
    res.body = std::make_unique<SearchBody>(std::move(*matcher), std::move(scan), *limit);
    co_return res;
}

}  // namespace kovo::search
