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
#include "search/results.hpp"
#include "search/skips.hpp"
#include "storage/tree_scan.hpp"

#include <algorithm>
#include <chrono>
#include <latch>
#include <thread>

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

// The files a search reads, one after the other: all of a tree, or those the index names.
class Files {
public:
    virtual ~Files() = default;
    virtual const storage::TreeMember* next() = 0;
};

class ScannedFiles final : public Files {
public:
    explicit ScannedFiles(storage::TreeScan scan) : scan_(std::move(scan)) {}
    const storage::TreeMember* next() override { return scan_.next(); }

private:
    storage::TreeScan scan_;
};

class ListedFiles final : public Files {
public:
    explicit ListedFiles(std::vector<std::string> paths) : paths_(std::move(paths)) {}
    const storage::TreeMember* next() override
    {
        if (next_ == paths_.size()) return nullptr;
        current_.path = std::move(paths_[next_++]);
        return &current_;
    }

private:
    std::vector<std::string> paths_;
    std::size_t next_ = 0;
    storage::TreeMember current_;
};

// One file of a batch: its answer lines, at most `most` of them, and whether it held more.
struct Searched {
    std::string path;
    std::string lines;
    std::size_t count = 0;
    bool more = false;
};

// The answer of a text search, searched piece by piece on the blocking pool as the session takes it:
// files in batches, each batch by several threads, its lines sent in the order of the files.
class SearchBody final : public BodySource {
public:
    SearchBody(std::string root, Matcher matcher, std::unique_ptr<Files> files, std::size_t limit)
        : root_(std::move(root)), matcher_(std::move(matcher)), files_(std::move(files)), limit_(limit)
    {
    }

    asio::awaitable<Result<std::string_view, std::error_code>> next() override
    {
        if (ended_) co_return std::string_view();
        if (finished_) {  // what is left is in memory already
            fill();
            co_return std::string_view(piece_);
        }
        auto fill = [this] { return this->fill(); };  // g++ 12 temporaries: see README
        co_await run_blocking(std::move(fill));
        co_return std::string_view(piece_);
    }

private:
    // Small batches first, so the first lines go out soon; larger ones then, so threads stay busy.
    static constexpr std::size_t first_batch = 16;
    static constexpr std::size_t largest_batch = 512;

    bool fill()
    {
        piece_ = std::move(carry_);
        carry_.clear();
        auto began = Clock::now();
        while (!finished_ && piece_.size() < piece_target && (piece_.empty() || Clock::now() - began < piece_wait)) {
            bool exhausted = !take_batch();
            search_batch();
            for (Searched& file : batch_) {
                if (file.count == 0 || totals_.truncated) continue;
                std::size_t room = limit_ - totals_.lines;
                if (file.count > room || (file.count == room && file.more)) {
                    std::size_t cut = 0;
                    for (std::size_t i = 0; i < room; ++i) cut = file.lines.find('\n', cut) + 1;
                    file.lines.resize(cut);
                    file.count = room;
                    totals_.truncated = true;
                }
                piece_ += file.lines;
                totals_.lines += file.count;
                totals_.files += file.count > 0;
            }
            if (exhausted || totals_.truncated) {
                append_done(piece_, totals_);
                finished_ = true;
            }
        }
        // A batch may bring more than a piece: the rest, from a line's start, goes in the next one.
        if (piece_.size() > piece_target) {
            std::size_t cut = piece_.find('\n', piece_target) + 1;
            if (cut != 0 && cut < piece_.size()) {
                carry_.assign(piece_, cut);
                piece_.resize(cut);
            }
        }
        ended_ = finished_ && carry_.empty();
        return true;
    }

    // False once the files are all taken.
    bool take_batch()
    {
        batch_.clear();
        std::size_t size = std::min(largest_batch, first_batch << std::min<std::size_t>(batches_++, 5));
        while (batch_.size() < size) {
            const storage::TreeMember* member = files_->next();
            if (!member) return false;
            if (member->is_dir || member->size > max_file_size) continue;
            batch_.push_back(Searched{member->path, {}, 0, false});
        }
        return true;
    }

    void search_one(Searched& file, std::string& bytes, std::size_t most) const
    {
        if (!storage::read_member(root_, file.path, bytes, max_file_size) || !is_searched_text(bytes)) return;
        matcher_.each_line(bytes, [&](const LineMatch& match) {
            if (file.count == most) {
                file.more = true;
                return false;
            }
            append_line(file.lines, file.path, match);
            ++file.count;
            return true;
        });
    }

    void search_batch()
    {
        std::size_t most = limit_ - totals_.lines;
        std::atomic<std::size_t> next{0};
        auto work = [&] {
            thread_local std::string bytes;
            for (std::size_t i = next++; i < batch_.size(); i = next++) search_one(batch_[i], bytes, most);
        };
        std::size_t helpers = std::min<std::size_t>(batch_.size() / 4, threads_) ;
        std::latch done(static_cast<std::ptrdiff_t>(helpers));
        for (std::size_t i = 0; i < helpers; ++i) post_blocking([&] { work(); done.count_down(); });
        work();
        done.wait();
    }

    std::string root_;
    Matcher matcher_;
    std::unique_ptr<Files> files_;
    std::size_t limit_;
    std::size_t threads_ = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8) - 1;
    std::size_t batches_ = 0;
    std::vector<Searched> batch_;
    Totals totals_;
    std::string piece_;
    std::string carry_;      // lines for the next piece
    bool finished_ = false;  // the last line, "done", is in piece_ or carry_
    bool ended_ = false;     // and has been handed out
};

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

bool better(const Ranked& a, const Ranked& b) { return outranks(a.score, a.path, b); }

// The best `limit` paths, kept as a heap whose first element is the worst kept.
class Ranking {
public:
    Ranking(const std::u32string& query, std::size_t limit) : query_(query), limit_(limit) {}

    void offer(std::string_view member, bool is_dir)
    {
        std::string_view path = member;
        if (is_dir) {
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
        for (Ranked& r : other.top_) offer_ranked(std::move(r));
    }

    std::vector<Ranked> best() &&
    {
        std::sort(top_.begin(), top_.end(), better);
        return std::move(top_);
    }

private:
    void offer_ranked(Ranked candidate)
    {
        if (top_.size() == limit_) {
            if (!better(candidate, top_.front())) return;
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
        constexpr std::size_t slice = 8192;
        std::size_t slices = (members.size() + slice - 1) / slice;
        std::vector<Ranking> parts(slices, Ranking(query, limit));
        std::atomic<std::size_t> next{0};
        auto work = [&] {
            for (std::size_t i = next++; i < slices; i = next++)
                for (std::size_t m = i * slice; m < std::min(members.size(), (i + 1) * slice); ++m)
                    parts[i].offer(members[m].path, members[m].is_dir);
        };
        std::size_t helpers = std::min<std::size_t>(slices > 0 ? slices - 1 : 0, 7);
        std::latch done(static_cast<std::ptrdiff_t>(helpers));
        for (std::size_t i = 0; i < helpers; ++i) post_blocking([&] { work(); done.count_down(); });
        work();
        done.wait();
        for (Ranking& part : parts) ranking.take(std::move(part));
    };
    if (!index.with_members(rank_slices)) {
        storage::TreeScan scan(root, "", fileapi::page_can_send);
        while (const storage::TreeMember* member = scan.next()) ranking.offer(member->path, member->is_dir);
    }
    std::vector<Ranked> top = std::move(ranking).best();
    std::string json = "[";
    for (const Ranked& r : top) {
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
    index_ = std::make_shared<SearchIndex>(root_, index_limit);
}

SearchApi::~SearchApi() = default;

Response SearchApi::status() const
{
    static constexpr std::string_view states[] = {"building", "ready", "off"};
    IndexStatus now = index_->status();
    std::string json = "{\"state\":\"";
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
    if (folded.empty()) co_return fileapi::json_answer("[]");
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
    if (!matcher) co_return bad_request(matcher.error());
    auto dir = fileapi::resource_path_of(req.target);
    if (!dir) co_return fileapi::refusal_answer(dir.error());
    // The folder is checked as a scan opens it; then the index, if it can, names the files to read.
    auto open = [root = root_, index = index_, q, dir = std::string(fileapi::page_path(*dir))]()
        -> Result<std::unique_ptr<Files>, std::error_code> {
        storage::TreeScan scan(root, dir, fileapi::page_can_send);
        if (auto opened = scan.opened(); !opened) return opened.error();
        if (auto listed = index->candidates(q, dir))
            return std::unique_ptr<Files>(std::make_unique<ListedFiles>(std::move(*listed)));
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
    res.body = std::make_unique<SearchBody>(root_, std::move(*matcher), std::move(*files), *limit);
    co_return res;
}

}  // namespace kovo::search
