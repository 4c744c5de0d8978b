/*
 * Answers the find, search and status requests over one shared index. Requests are checked first,
 * and disk or ranking work then goes to run_blocking, so the coroutines do not hold up their own
 * thread. Find ranks paths from the index, or from a tree scan when the index gives none, and
 * returns one JSON array. Search picks the source of files, listed by the index or scanned, and
 * hands it with the compiled matcher to a streamed body.
 */
#include "search/search_api.hpp"

#include "common/blocking.hpp"
#include "fileapi/json_text.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "fileapi/query_path.hpp"
#include "fileapi/refusal.hpp"
#include "search/fuzzy.hpp"
#include "search/index.hpp"
#include "search/matcher.hpp"
#include "search/search_run.hpp"
#include "storage/tree_scan.hpp"

#include <algorithm>

namespace kovo::search {

namespace {

constexpr std::size_t default_find_limit = 50;
constexpr std::size_t max_find_limit = 1000;
constexpr std::size_t default_search_limit = 10000;
constexpr std::size_t max_search_limit = 100000;
constexpr fileapi::Refusal bad_limit{400, "The limit is not a number from 1"};
constexpr fileapi::Refusal not_a_folder{400, "Not a folder"};

bool flag(std::string_view query, std::string_view key)
{
    // An absent key or any other value, such as "yes", counts as off.
    auto value = fileapi::query_value(query, key);
    return value && (*value == "1" || *value == "true");
}

Result<std::size_t, fileapi::Refusal> limit_of(std::string_view query, std::size_t fallback, std::size_t most)
{
    auto value = fileapi::query_value(query, "limit");
    if (!value) return fallback;
    auto n = parse_decimal(*value);
    // Zero has to be refused here: Ranking looks at the front of its heap once it holds `limit`
    // entries, which with zero would be an empty vector.
    if (!n || *n == 0) return bad_limit;
    // A number above the maximum is lowered, not refused: limit=5000 on a find gives 1000. The
    // comparison is made in 64 bits before narrowing.
    return static_cast<std::size_t>(std::min<std::uint64_t>(*n, most));
}

Response bad_request(std::string_view reason) { return Response::text(400, reason); }

struct Ranked {
    int score;
    std::string path;
};

// Best first: higher score, then the shorter path, then by path.
bool outranks(int score, std::string_view path, const Ranked& b)
{
    if (score != b.score) return score > b.score;
    if (path.size() != b.path.size()) return path.size() < b.path.size();
    return path < b.path;
}

// Used as the heap's "less than", this puts the entry that outranks no other at the front, so the
// worst kept path is the one at hand to compare and replace.
bool better(const Ranked& a, const Ranked& b) { return outranks(a.score, a.path, b); }

// The best `limit` paths, kept as a heap whose first element is the worst kept.
class Ranking {
public:
    // The query is held by reference and must outlive the ranking and its copies.
    Ranking(const std::u32string& query, std::size_t limit) : query_(query), limit_(limit) {}

    void offer(std::string_view member, bool is_dir)
    {
        std::string_view path = member;
        if (is_dir) {
            // The buffer is reused from folder to folder; `path` then views it and is good until
            // the next folder is offered.
            path_.assign(member);
            path_ += '/';
            path = path_;
        }
        auto score = fuzzy_score(query_, path);
        if (!score) return;
        // Most paths that match do not make it: they are not copied.
        if (top_.size() == limit_ && !outranks(*score, path, top_.front())) return;
        offer_ranked(Ranked{*score, std::string(path)});
    }

    // What another ranking (of other paths) kept.
    void take(Ranking&& other)
    {
        // Each path competes again for a place here, so the limit holds for the merged result too.
        for (Ranked& r : other.top_) offer_ranked(std::move(r));
    }

    std::vector<Ranked> best() &&
    {
        // Sorting ends the heap order, so nothing may be offered afterwards; the && makes callers
        // give the ranking up.
        std::sort(top_.begin(), top_.end(), better);
        return std::move(top_);
    }

private:
    void offer_ranked(Ranked candidate)
    {
        if (top_.size() == limit_) {
            if (!better(candidate, top_.front())) return;
            // pop_heap moves the worst entry to the back, where the candidate overwrites it;
            // push_heap below then restores the order for both branches.
            std::pop_heap(top_.begin(), top_.end(), better);
            top_.back() = std::move(candidate);
        } else {
            top_.push_back(std::move(candidate));
        }
        std::push_heap(top_.begin(), top_.end(), better);
    }

    const std::u32string& query_;
    std::size_t limit_;
    std::vector<Ranked> top_;
    std::string path_;
};

std::string ranked_paths(const std::string& root, SearchIndex& index, const std::u32string& query, std::size_t limit)
{
    Ranking ranking(query, limit);
    // The index's paths are ranked in slices by several threads, each keeping its best.
    auto rank_slices = [&](const std::vector<SearchIndex::Member>& members) {
        constexpr std::size_t slice = 4096;
        const std::uint64_t wanted = query_chars(query);
        const std::uint64_t slash = path_chars("/");  // a folder is offered with a final "/"
        // Rounded up, so a short last slice counts: 10000 members make 3 slices, the last of 1808.
        std::size_t slices = (members.size() + slice - 1) / slice;
        // One ranking per slice, all made before the threads start, lets each thread write to its
        // own element without a lock.
        std::vector<Ranking> parts(slices, Ranking(query, limit));
        for_each_part(slices, [&](std::size_t i) {
            for (std::size_t m = i * slice; m < std::min(members.size(), (i + 1) * slice); ++m) {
                const SearchIndex::Member& member = members[m];
                std::uint64_t held = member.is_dir ? member.chars | slash : member.chars;
                // A bit wanted but not held means the path lacks a character of the query, so the
                // costlier fuzzy scoring is skipped.
                if ((wanted & ~held) == 0) parts[i].offer(member.path, member.is_dir);
            }
        });
        // Merging loses nothing: a path among the best `limit` overall is also among the best
        // `limit` of its slice.
        for (Ranking& part : parts) ranking.take(std::move(part));
    };
    // When the index does not hand over its members, the tree itself is walked and ranked on this
    // one thread.
    if (!index.with_members(rank_slices)) {
        storage::TreeScan scan(root, "", fileapi::page_can_send);
        while (const storage::TreeMember* member = scan.next()) ranking.offer(member->path, member->is_dir);
    }
    std::vector<Ranked> top = std::move(ranking).best();
    std::string json = "[";
    for (const Ranked& r : top) {
        // Anything beyond the opening bracket means a path was already written.
        if (json.size() > 1) json += ',';
        json += '"';
        fileapi::append_json_chars(json, r.path);
        json += '"';
    }
    json += ']';
    return json;
}

}  // namespace

SearchApi::SearchApi(std::string content_dir, std::size_t index_limit) : root_(std::move(content_dir))
{
    while (root_.size() > 1 && root_.ends_with('/')) root_.pop_back();
    // Built after the trailing slashes are gone, so the index and the scans use the same root; a
    // root of "/" stays whole.
    index_ = std::make_shared<SearchIndex>(root_, index_limit);
}

SearchApi::~SearchApi() = default;

Response SearchApi::status() const
{
    static constexpr std::string_view states[] = {"building", "ready", "off"};
    IndexStatus now = index_->status();
    std::string json = "{\"state\":\"";
    // The state's value is the position in the array, so the names must stay in the order of its
    // enumerators.
    json += states[now.state];
    json += "\",\"files\":" + std::to_string(now.files) + ",\"bytes\":" + std::to_string(now.bytes) +
            ",\"text\":" + std::to_string(now.text) + ",\"reason\":\"";
    fileapi::append_json_chars(json, now.reason);
    json += "\"}";
    return fileapi::json_answer(std::move(json));
}

asio::awaitable<Response> SearchApi::find(const Request& req) const
{
    std::string_view query = fileapi::query_of(req.target);
    auto limit = limit_of(query, default_find_limit, max_find_limit);
    if (!limit) co_return fileapi::refusal_answer(limit.error());
    auto text = fileapi::query_value(query, "q").value_or("");
    if (check_utf8(text)) co_return bad_request("The search text is not UTF-8");
    std::u32string folded = fold_query(text);
    // An empty or missing `q` is answered with no paths rather than as an error.
    if (folded.empty()) co_return fileapi::json_answer("[]");
    // The job owns copies of its inputs and a share of the index, so it does not depend on the
    // request or this object while it runs on another thread.
    auto rank = [root = root_, index = index_, folded, n = *limit] { return ranked_paths(root, *index, folded, n); };
    std::string json = co_await run_blocking(std::move(rank));  // g++ 12 temporaries: see README
    co_return fileapi::json_answer(std::move(json));
}

asio::awaitable<Response> SearchApi::search(const Request& req) const
{
    std::string_view query = fileapi::query_of(req.target);
    auto limit = limit_of(query, default_search_limit, max_search_limit);
    if (!limit) co_return fileapi::refusal_answer(limit.error());
    Query q{fileapi::query_value(query, "q").value_or(""), flag(query, "case"), flag(query, "word"),
            flag(query, "regex")};
    if (check_utf8(q.text)) co_return bad_request("The search text is not UTF-8");
    auto matcher = Matcher::make(q);
    // A pattern that cannot be compiled is refused here, before the disk is touched.
    if (!matcher) co_return bad_request(matcher.error());
    auto dir = fileapi::resource_path_of(req.target);
    if (!dir) co_return fileapi::refusal_answer(dir.error());
    // The folder is checked as a scan opens it; then the index, if it can, names the files to read.
    auto open = [root = root_, index = index_, q, dir = std::string(fileapi::page_path(*dir))]()
        -> Result<std::unique_ptr<Files>, std::error_code> {
        storage::TreeScan scan(root, dir, fileapi::page_can_send);
        // Opening comes before asking the index, so a missing or unsuitable folder gives an error
        // and not an empty result.
        if (auto opened = scan.opened(); !opened) return opened.error();
        if (auto listed = index->candidates(q, dir))
            return std::unique_ptr<Files>(std::make_unique<ListedFiles>(std::move(*listed)));
        // The scan already opened for the check is moved on to read the files, not started again.
        return std::unique_ptr<Files>(std::make_unique<ScannedFiles>(std::move(scan)));
    };
    auto files = co_await run_blocking(std::move(open));  // g++ 12 temporaries: see README
    if (!files) {
        if (files.error() == std::errc::not_a_directory) co_return fileapi::refusal_answer(not_a_folder);
        co_return fileapi::refusal_answer(fileapi::storage_refusal(files.error()));
    }
    Response res;
    res.headers.add("content-type", "application/x-ndjson");
    res.headers.add("cache-control", "no-store");
    // The status and headers are settled by now; the matching lines are found as the body is read.
    res.body = search_body(root_, std::move(*matcher), std::move(*files), *limit);
    co_return res;
}

}  // namespace kovo::search
