/*
 * Parses the two request headers that decide how an embedded file is answered. Both functions
 * first join repeated fields into one list, then walk its elements with a callback, so a header
 * split over several fields reads the same as a single one. Codings are weighed by q-value, with
 * "*" filling in for those not named; tags are compared as exact text once a weak prefix is
 * dropped.
 */
#include "assets/negotiation.hpp"

#include "common/text.hpp"

#include <optional>
#include <string>

namespace kovo {
namespace {

// Every field of that name as one comma-separated list.
std::string joined(const Headers& headers, std::string_view name)
{
    std::string out;
    for (auto value : headers.find_all(name)) {
        if (!out.empty()) out += ',';
        out += value;
    }
    return out;
}

// Calls `each` with every non-empty, trimmed element of a comma-separated list.
template <class F>
void for_each_element(std::string_view list, F each)
{
    while (!list.empty()) {
        std::size_t comma = list.find(',');
        if (auto item = trim(list.substr(0, comma)); !item.empty()) each(item);
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
}

// qvalue = ( "0" [ "." 0*3DIGIT ] ) / ( "1" [ "." 0*3("0") ] ): true above zero, none when malformed.
std::optional<bool> above_zero(std::string_view q)
{
    // "0.5" gives true, "0.000" false, and "1.001" or "0.1234" none; the size limit of 4 is the
    // dot plus three digits.
    if (q.empty() || (q[0] != '0' && q[0] != '1')) return std::nullopt;
    std::string_view fraction = q.substr(1);
    if (!fraction.empty()) {
        if (fraction[0] != '.' || fraction.size() > 4) return std::nullopt;
        fraction.remove_prefix(1);
    }
    bool nonzero = false;
    for (char c : fraction) {
        if (c < '0' || c > '9' || (q[0] == '1' && c != '0')) return std::nullopt;
        nonzero |= c != '0';
    }
    return q[0] == '1' || nonzero;
}

}  // namespace

AcceptedCodings accepted_codings(const Headers& request)
{
    // Each coding: listed and wanted, listed and refused (q=0), or not listed (then "*" decides).
    std::optional<bool> brotli, gzip, any;
    for_each_element(joined(request, "accept-encoding"), [&](std::string_view item) {
        std::string_view coding = trim(item.substr(0, item.find(';')));
        std::optional<bool> wanted = true;
        // Each pass cuts through the next semicolon, so the coding name is never taken for a
        // parameter; if q is repeated, the last one counts.
        for (std::string_view params = item; params.find(';') != std::string_view::npos;) {
            params.remove_prefix(params.find(';') + 1);
            std::string_view param = trim(params.substr(0, params.find(';')));
            if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=')
                wanted = above_zero(trim(param.substr(2)));
        }
        // Leaves only this callback; the walk goes on with the next element.
        if (!wanted) return;
        if (iequals(coding, "br")) brotli = *wanted;
        else if (iequals(coding, "gzip") || iequals(coding, "x-gzip")) gzip = *wanted;
        else if (coding == "*") any = *wanted;
    });
    // "gzip;q=0, *" yields Brotli true and gzip false, since an explicit refusal beats the
    // wildcard. Without the header both are false.
    return {brotli.value_or(any.value_or(false)), gzip.value_or(any.value_or(false))};
}

bool none_match_hits(const Headers& request, std::string_view tag)
{
    if (!request.contains("if-none-match")) return false;
    std::string list = joined(request, "if-none-match");
    if (trim(list) == "*") return true;
    bool hit = false;
    for_each_element(list, [&](std::string_view item) {
        if (item.starts_with("W/")) item.remove_prefix(2);
        hit |= item == tag;
    });
    return hit;
}

}  // namespace kovo
