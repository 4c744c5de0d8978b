// The HTTP preconditions of a file, in the order RFC 9110 §13.2.2 gives them.

#include "files/preconditions.hpp"

#include "common/http_date.hpp"
#include "common/text.hpp"

#include <vector>

namespace kovo::files {

namespace {

// "*" or a comma-separated list of entity tags (empty list elements allowed, RFC 9110 §5.6.1).
struct TagList {
    bool any = false;
    std::vector<EntityTag> tags;

    // A missing file (null meta) matches nothing, not even "*". A file without an entity tag can
    // match only "*".
    bool matches(const storage::Metadata* meta) const
    {
        if (any) return meta != nullptr;
        std::optional<std::string> current = meta ? storage::entity_tag(*meta) : std::nullopt;
        for (const auto& tag : tags)
            if (strong_match(tag, current)) return true;
        return false;
    }
};

// None when the header is absent or cannot be parsed: both count as absent.
std::optional<TagList> tag_list_header(const Headers& headers, std::string_view name)
{
    if (!headers.contains(name)) return std::nullopt;
    std::string value = joined_fields(headers, name, ",");
    // "*" counts only as the whole value; inside a list it fails to parse as a tag.
    if (trim(value) == "*") return TagList{true, {}};
    TagList list;
    std::string_view rest = value;
    while (true) {
        std::size_t comma = rest.find(',');
        // Without a comma, substr takes all that is left.
        std::string_view item = trim(rest.substr(0, comma));
        if (!item.empty()) {
            auto tag = parse_entity_tag(item);
            // One bad element voids the whole header, including the tags already read.
            if (!tag) return std::nullopt;
            list.tags.push_back(std::move(*tag));
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    // A value of nothing but commas and blanks names no tag and counts as absent.
    if (list.tags.empty()) return std::nullopt;
    return list;
}

std::optional<std::int64_t> date_header(const Headers& headers, std::string_view name)
{
    auto value = headers.find(name);
    return value ? parse_http_date(*value) : std::nullopt;
}

// Modification time in whole seconds, when known.
std::optional<std::int64_t> modified_seconds(const storage::Metadata* meta)
{
    if (!meta || !meta->mtime) return std::nullopt;
    return meta->mtime->sec;
}

bool is_get_or_head(std::string_view method) { return method == "GET" || method == "HEAD"; }

}  // namespace

// The separator is added only once there is text, so leading empty fields leave no trace: an empty
// field followed by "a" gives just "a".
std::string joined_fields(const Headers& headers, std::string_view name, std::string_view separator)
{
    std::string out;
    for (auto value : headers.find_all(name)) {
        if (!out.empty()) out += separator;
        out += value;
    }
    return out;
}

// The result holds the text without its quotes, the form strong_match compares with the storage's
// tag. An empty pair of quotes is a valid tag with empty text.
std::optional<EntityTag> parse_entity_tag(std::string_view value)
{
    value = trim(value);
    EntityTag tag;
    if (value.starts_with("W/")) {
        tag.weak = true;
        value.remove_prefix(2);
    }
    // The length check comes first: a lone quote would otherwise pass as both the opening and the
    // closing one.
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
    value = value.substr(1, value.size() - 2);
    // Refuses a list such as "a", "b", which also starts and ends with a quote.
    if (value.find('"') != std::string_view::npos) return std::nullopt;
    tag.text = std::string(value);
    return tag;
}

bool strong_match(const EntityTag& tag, const std::optional<std::string>& current)
{
    return !tag.weak && current && tag.text == *current;
}

// Goes in two steps, first the conditions that guard against a changed file, then those that ask
// whether it is new to the client. In each step the date header is read only when the tag header
// is absent or unusable.
int http_preconditions(const Headers& headers, std::string_view method, const storage::Metadata* meta)
{
    auto modified = modified_seconds(meta);
    if (auto if_match = tag_list_header(headers, "if-match")) {
        if (!if_match->matches(meta)) return 412;
    } else if (auto since = date_header(headers, "if-unmodified-since")) {
        // Compared in whole seconds, and an equal second passes.
        if (!modified || *modified > *since) return 412;
    }
    if (auto if_none_match = tag_list_header(headers, "if-none-match")) {
        // A reader is told its copy is current, any other method is refused: a PUT with "*" gets
        // 412 when the file exists, so it can only create.
        if (if_none_match->matches(meta)) return is_get_or_head(method) ? 304 : 412;
        // Tags were given and none matched, so if-modified-since has no say any more.
        return 0;
    }
    if (!is_get_or_head(method) || !modified) return 0;
    auto since = date_header(headers, "if-modified-since");
    // A file modified at second 100 gives 304 for a date of 100 or later and 0 for 99.
    return since && *modified <= *since ? 304 : 0;
}

// Anything but a matching date or tag, unparsable included, sends the whole file.
bool if_range_allows(const Headers& headers, const storage::Metadata& meta)
{
    auto value = headers.find("If-Range");
    if (!value) return true;
    // The tag is tried first; a date has no quotes and falls through to the next step. A weak tag
    // parses but never matches, so it ends here with false.
    if (auto tag = parse_entity_tag(*value)) return strong_match(*tag, storage::entity_tag(meta));
    auto date = parse_http_date(trim(*value));
    // Equality, not order: a date later than the modification does not allow ranges either.
    return date && meta.mtime && *date == meta.mtime->sec;
}

}  // namespace kovo::files
