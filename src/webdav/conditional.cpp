// The WebDAV "If" header (RFC 4918 §10.4), and the order it and the HTTP preconditions are checked in.

#include "webdav/conditional.hpp"

#include "common/text.hpp"
#include "files/preconditions.hpp"
#include "webdav/paths.hpp"

#include <boost/url/parse.hpp>

#include <map>
#include <vector>

namespace kovo::webdav {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t'; }

struct Condition {
    bool negated = false;
    bool is_token = false;  // a state token; otherwise an entity tag
    std::string token;
    files::EntityTag tag;
};

// The conditions of one list must all hold, while among the lists of a header one that holds is
// enough; evaluate_if combines them that way.
struct IfList {
    std::optional<std::string> resource;  // the tagged resource's URL; none: the request's resource
    std::vector<Condition> conditions;
};

// Each tagged resource costs a look-up, so a header with more lists than any real client sends is
// refused before one is made; a tagged resource comes with at least one list, so this bounds both.
constexpr std::size_t max_if_lists = 64;

// RFC 4918 §10.4.2: either untagged lists only, or tagged resources each followed by lists.
class IfParser {
public:
    explicit IfParser(std::string_view text) : rest_(text) {}

    // True after parse() stopped at more than max_if_lists lists.
    bool too_many() const { return too_many_; }

    std::optional<std::vector<IfList>> parse()
    {
        std::vector<IfList> lists;
        std::optional<std::string> resource;
        skip_space();
        // The first character settles the form for the whole header. In an untagged header a later
        // "<" between lists reaches parse_list, which wants "(" and so fails the parse.
        bool tagged = peek('<');
        while (!rest_.empty()) {
            if (tagged && peek('<')) {
                // The resource stays set until the next tag, so <a> (..) (..) <b> (..) gives three
                // lists, for a, a and b.
                resource = angled();
                if (!resource) return std::nullopt;
                skip_space();
                if (!peek('(')) return std::nullopt;
            }
            auto list = parse_list();
            if (!list) return std::nullopt;
            // Tested before the push, so 64 lists pass and a well-formed 65th stops the parse with
            // the flag set. Malformed text also gives none but leaves the flag false, which is how
            // callers tell the two apart.
            if (lists.size() == max_if_lists) {
                too_many_ = true;
                return std::nullopt;
            }
            lists.push_back({resource, std::move(*list)});
            skip_space();
        }
        if (lists.empty()) return std::nullopt;
        return lists;
    }

private:
    bool peek(char c) const { return !rest_.empty() && rest_.front() == c; }

    void skip_space()
    {
        while (!rest_.empty() && is_space(rest_.front())) rest_.remove_prefix(1);
    }

    bool consume(char c)
    {
        if (!peek(c)) return false;
        rest_.remove_prefix(1);
        return true;
    }

    // "<" text ">" with no whitespace or "<" inside.
    std::optional<std::string> angled()
    {
        if (!consume('<')) return std::nullopt;
        std::size_t end = rest_.find('>');
        if (end == 0 || end == std::string_view::npos) return std::nullopt;
        std::string_view inside = rest_.substr(0, end);
        if (inside.find_first_of(" \t<") != std::string_view::npos) return std::nullopt;
        rest_.remove_prefix(end + 1);
        return std::string(inside);
    }

    // "[" entity-tag "]"; the tag may itself hold "]" inside its quotes.
    std::optional<files::EntityTag> bracketed()
    {
        if (!consume('[')) return std::nullopt;
        std::size_t open = rest_.starts_with("W/") ? 2 : 0;
        if (rest_.size() <= open || rest_[open] != '"') return std::nullopt;
        std::size_t close = rest_.find('"', open + 1);
        if (close == std::string_view::npos || close + 1 >= rest_.size() || rest_[close + 1] != ']')
            return std::nullopt;
        auto tag = files::parse_entity_tag(rest_.substr(0, close + 1));
        rest_.remove_prefix(close + 2);
        return tag;
    }

    std::optional<std::vector<Condition>> parse_list()
    {
        if (!consume('(')) return std::nullopt;
        std::vector<Condition> conditions;
        // Text that ends before ")" does not loop forever: parse_condition finds neither "<" nor
        // "[" and fails the list.
        for (skip_space(); !consume(')'); skip_space()) {
            auto condition = parse_condition();
            if (!condition) return std::nullopt;
            conditions.push_back(std::move(*condition));
        }
        if (conditions.empty()) return std::nullopt;
        return conditions;
    }

    std::optional<Condition> parse_condition()
    {
        Condition c;
        if (rest_.size() >= 3 && iequals(rest_.substr(0, 3), "Not")) {
            c.negated = true;
            rest_.remove_prefix(3);
            skip_space();
        }
        if (peek('<')) {
            auto token = angled();
            if (!token) return std::nullopt;
            c.is_token = true;
            c.token = std::move(*token);
            return c;
        }
        auto tag = bracketed();
        if (!tag) return std::nullopt;
        c.tag = std::move(*tag);
        return c;
    }

    // A view of the caller's text, which must outlive the parser. What parse() returns holds its
    // own strings and does not depend on it.
    std::string_view rest_;
    bool too_many_ = false;
};

// Lock tokens of the "DAV:" scheme (DAV:no-lock) never match a lock; the accept-all lock manager
// takes every other token as one it holds.
bool is_lock_token(std::string_view token) { return !token.starts_with("DAV:"); }

bool is_true(const Condition& c, const storage::Metadata* meta)
{
    bool holds = c.is_token ? is_lock_token(c.token)
                            : meta && files::strong_match(c.tag, storage::entity_tag(*meta));
    return holds != c.negated;
}

bool needs_metadata(const IfList& list)
{
    for (const auto& c : list.conditions)
        if (!c.is_token) return true;
    return false;
}

// A tagged resource by its URL; an absolute URL contributes its path. None when it names nothing here.
asio::awaitable<std::optional<storage::Metadata>> tagged_metadata(const storage::Storage& store, const std::string& url)
{
    auto ref = boost::urls::parse_uri_reference(url);
    if (!ref) co_return std::nullopt;
    std::string_view path = ref->encoded_path();
    auto resource = to_resource_path(path.empty() ? std::string_view("/") : path);
    if (!resource) co_return std::nullopt;
    auto meta = co_await store.metadata(*resource);
    if (!meta) co_return std::nullopt;
    co_return *meta;
}

}  // namespace

bool is_if_header_too_large(const Headers& headers)
{
    if (!headers.contains("If")) return false;
    std::string value = files::joined_fields(headers, "If", " ");
    IfParser parser(value);
    parser.parse();
    return parser.too_many();
}

asio::awaitable<IfOutcome> evaluate_if(const DavRequest& dav, const storage::Metadata* meta)
{
    IfOutcome outcome;
    if (!dav.req.headers.contains("If")) co_return outcome;
    auto lists = IfParser(files::joined_fields(dav.req.headers, "If", " ")).parse();
    if (!lists) {
        outcome.satisfied = false;
        co_return outcome;
    }

    std::map<std::string, std::optional<storage::Metadata>> tagged;  // each tagged resource looked up once
    outcome.satisfied = false;
    for (const auto& list : *lists) {
        for (const auto& c : list.conditions)
            if (c.is_token && is_lock_token(c.token)) outcome.tokens.push_back(c.token);
        const storage::Metadata* target = meta;
        if (list.resource && needs_metadata(list)) {
            auto found = tagged.find(*list.resource);
            if (found == tagged.end()) {
                auto looked_up = co_await tagged_metadata(dav.store, *list.resource);
                found = tagged.emplace(*list.resource, std::move(looked_up)).first;
            }
            target = found->second ? &*found->second : nullptr;
        }
        bool all = true;
        for (const auto& c : list.conditions) all = all && is_true(c, target);
        outcome.satisfied = outcome.satisfied || all;
    }
    co_return outcome;
}

asio::awaitable<int> check_conditions(const DavRequest& dav, const storage::Metadata* meta, Order order)
{
    if (order == Order::write) {
        if (int status = files::http_preconditions(dav.req.headers, dav.req.method, meta)) co_return status;
        co_return (co_await evaluate_if(dav, meta)).satisfied ? 0 : 412;
    }
    if (!(co_await evaluate_if(dav, meta)).satisfied) co_return 412;
    co_return files::http_preconditions(dav.req.headers, dav.req.method, meta);
}

}  // namespace kovo::webdav
