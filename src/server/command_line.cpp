// The option table and the parser it drives.

#include "server/command_line.hpp"

#include "common/text.hpp"
#include "common/utf8.hpp"
#include "server/history_setup.hpp"
#include "server/host_check.hpp"
#include "server/origin_check.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <bitset>
#include <string_view>
#include <variant>

namespace kovo {

namespace {

// Where an option puts its value: a switch sets a flag; a text is given once; a list takes every
// occurrence, in order. No target: the help.
using Target = std::variant<std::monostate, bool Args::*, std::string Args::*, std::optional<std::string> Args::*,
                            std::vector<std::string> Args::*>;

// What a value must be: UTF-8 or any bytes, and what `why_not` accepts (the reason for a refusal, or empty).
// A secret is overwritten in the process's argument memory once parsed (ParseOutcome::secrets).
struct Value {
    // Checked before why_not runs, so a checker with this set sees only valid UTF-8.
    bool utf8;
    // Null accepts every value. The returned view must outlive the call, which the string literals
    // below do.
    std::string_view (*why_not)(const std::string& value);
    bool secret = false;
};

std::string_view why_not_ip(const std::string& value)
{
    // 16 bytes is the size of an IPv6 address, the larger of the two. The bytes are discarded;
    // only the result 1 means that the text parsed.
    unsigned char buf[16];
    bool ip = inet_pton(AF_INET, value.c_str(), buf) == 1 || inet_pton(AF_INET6, value.c_str(), buf) == 1;
    return ip ? "" : "invalid IP address syntax";
}

std::string_view why_not_host(const std::string& value)
{
    // make_app_state() dereferences the result of this same function unchecked, so a value without
    // a result has to be refused here. The origin check below has the same duty.
    return parse_allowed_host(value) ? "" : "invalid host syntax (a name or address without port)";
}

std::string_view why_not_origin(const std::string& value)
{
    return parse_allowed_origin(value) ? "" : "invalid origin syntax (scheme://host[:port])";
}

std::string_view why_not_size(const std::string& value)
{
    return parse_size(value) ? "" : "invalid size (bytes, or a number with K, M or G)";
}

std::string_view why_not_mebibytes(const std::string& value)
{
    auto n = parse_decimal(value);
    // At most 2^20 MiB, so the later shift by 20 in make_app_state() gives at most 2^40 bytes.
    return n && *n <= (std::uint64_t(1) << 20) ? "" : "not a number of MiB from 0 to 1048576";
}

constexpr Value text{true, nullptr};
constexpr Value path{false, nullptr};  // as the system takes it: any bytes
constexpr Value ip_address{true, why_not_ip};
constexpr Value host_name{true, why_not_host};
constexpr Value web_origin{true, why_not_origin};
constexpr Value password{true, nullptr, true};
constexpr Value byte_size{true, why_not_size};
constexpr Value mebibytes{true, why_not_mebibytes};

// The help lists the options in this order. A text option shows its Args default.
struct OptionRow {
    std::string_view long_name;
    char short_name;              // 0: none
    std::string_view value_name;  // empty for a switch
    std::string_view help;
    Target target;
    Value value = text;
    // Looked at only when this row's own option is taken, so two exclusive options must name each
    // other to be caught in either order.
    std::string_view excludes = {};  // an option that may not be given with this one
};

// A row's position is also its bit in Parser::seen_. Rows that leave out the Value take plain
// UTF-8 text.
constexpr OptionRow options[] = {
    {"content-dir", 'c', "CONTENT_DIR", "Content directory to serve files from", &Args::content_dir, path},
    {"allow", 'a', "ALLOWED_IPS", "Allowed IP addresses (can specify multiple times). If empty, all IPs allowed",
     &Args::allowed_ips, ip_address},
    {"dav-user", 0, "DAV_USER", "WebDAV username", &Args::dav_user},
    {"dav-pass", 0, "DAV_PASS", "WebDAV password", &Args::dav_pass, password, "dav-pass-file"},
    {"dav-guest", 0, "", "Allow guest access to WebDAV", &Args::dav_guest},
    {"file-api", 0, "", "Serve the editor's file and listing APIs from the content directory", &Args::file_api},
    {"allow-host", 0, "HOST", "Allowed host names besides localhost (can specify multiple times), e.g. of a reverse proxy",
     &Args::allowed_hosts, host_name},
    {"allow-origin", 0, "ORIGIN", "Allowed origins of other web pages, as scheme://host[:port] (can specify multiple times)",
     &Args::allowed_origins, web_origin},
    {"dav-pass-file", 0, "PATH", "File whose first line is the WebDAV password", &Args::dav_pass_file, path, "dav-pass"},
    {"history-dir", 0, "DIR", "Folder for earlier versions of changed and deleted files, outside the content directory",
     &Args::history_dir, path},
    {"no-history", 0, "", "Keep no earlier versions of changed and deleted files", &Args::no_history},
    {"history-max-size", 0, "SIZE", "Most space the earlier versions may take, in bytes or with K, M or G",
     &Args::history_max_size, byte_size},
    {"search-memory", 0, "MIB", "Memory the search index may use, in MiB; past it, or with 0, searches read every file",
     &Args::search_memory, mebibytes},
    {"help", 'h', "", "Print help", {}},
};

constexpr bool takes_value(const OptionRow& row)
{
    // The two kinds without a value are the help (no target) and the switches (a bool target).
    return !std::holds_alternative<std::monostate>(row.target) && !std::holds_alternative<bool Args::*>(row.target);
}

static_assert(std::ranges::all_of(options, [](const OptionRow& row) {
                  return row.value_name.empty() != takes_value(row);
              }),
              "an option names its value exactly when it takes one");

constexpr std::string_view title = "Kovo Editor UI \u2014 HTTP admin interface with WebDAV and RPC proxy";

std::string program_name(const std::vector<std::string>& argv)
{
    if (argv.empty()) return "kovo_editor_ui";
    std::string_view first = argv[0];
    auto slash = first.rfind('/');
    // argv[0] may hold any bytes, and the name is printed in the help and in errors, hence the
    // conversion. "/opt/bin/kovo" gives "kovo".
    return to_utf8_lossy(slash == std::string_view::npos ? first : first.substr(slash + 1));
}

// "--allow <ALLOWED_IPS>" as the help and the error reports name it.
std::string display(const OptionRow& row)
{
    std::string s = "--" + std::string(row.long_name);
    if (!row.value_name.empty()) s += " <" + std::string(row.value_name) + ">";
    return s;
}

std::string default_of(const OptionRow& row)
{
    // Read from a freshly built Args, so the help follows the initialisers in args.hpp. Optional,
    // list and switch fields yield an empty string, which help_text() takes as nothing to show.
    const auto* field = std::get_if<std::string Args::*>(&row.target);
    return field ? Args{}.**field : std::string();
}

std::string help_text(const std::string& program)
{
    // The first pass builds the left column and finds its widest entry; the second can then pad
    // every row to it.
    std::vector<std::string> lefts;
    std::size_t width = 0;
    for (const auto& row : options) {
        // Four spaces stand in for "-c, ", so that the long names line up.
        std::string left = row.short_name ? std::string("-") + row.short_name + ", " : std::string("    ");
        left += display(row);
        width = std::max(width, left.size());
        lefts.push_back(std::move(left));
    }
    // Appended piece by piece: g++ 12 warns falsely on the chained + of these strings.
    std::string out(title);
    out.append("\n\nUsage: ").append(program).append(" [OPTIONS]\n\nOptions:\n");
    for (std::size_t i = 0; i < std::size(options); ++i) {
        const auto& row = options[i];
        // The help texts start two columns past the widest entry. That is "-c, --content-dir
        // <CONTENT_DIR>" with 31 characters, so "-h, --help" with 10 gets 23 spaces.
        out.append("  ").append(lefts[i]).append(width - lefts[i].size() + 2, ' ').append(row.help);
        if (auto shown = default_of(row); !shown.empty()) out += " [default: " + shown + "]";
        out += "\n";
    }
    return out;
}

ParseOutcome failure(const std::string& program, const std::string& sentence)
{
    // args stays unset, which tells the caller not to start the server.
    ParseOutcome outcome;
    outcome.exit_status = 2;
    outcome.err = "error: " + sentence + "\n\nUsage: " + program + " [OPTIONS]\n\nFor more information, try '--help'.\n";
    return outcome;
}

// Matches the whole name, with no abbreviations. The pointer leads into the options table itself,
// which seen() relies on.
const OptionRow* find_long(std::string_view name)
{
    for (const auto& row : options)
        if (row.long_name == name) return &row;
    return nullptr;
}

const OptionRow* find_short(char name)
{
    for (const auto& row : options)
        if (row.short_name && row.short_name == name) return &row;
    return nullptr;
}

// Makes one pass over argv: take() splits an argument into option and value, then take_switch() or
// take_value() checks it and stores it in args_. Each of them returns an outcome only when parsing
// must stop, for an error or the help. argv is held by reference and must outlive the parser, and
// parse() moves the results out, so it is good for one call.
class Parser {
public:
    explicit Parser(const std::vector<std::string>& argv) : argv_(argv), program_(program_name(argv)) {}

    ParseOutcome parse()
    {
        // Starts after the program name. take() moves i_ on once more when an option's value is
        // the next argument.
        for (i_ = 1; i_ < argv_.size(); ++i_) {
            if (argv_[i_] == "--") {  // ends the options; there are no positional arguments
                if (i_ + 1 < argv_.size()) return failure(program_, "unexpected argument '" + argv_[i_ + 1] + "' found");
                break;
            }
            // The first error or help request wins; later arguments are not looked at.
            if (auto stop = take(argv_[i_])) return *stop;
        }
        // Only after the loop is it known that none of the three came, since options may stand in
        // any order.
        if (!args_.dav_guest && !args_.dav_pass && !args_.dav_pass_file)
            return failure(program_, "the following required arguments were not provided:\n  " +
                                         display(*find_long("dav-pass")));
        ParseOutcome outcome;
        outcome.args = std::move(args_);
        outcome.secrets = std::move(secrets_);
        return outcome;
    }

private:
    // One argument; a finished outcome when parsing stops here.
    std::optional<ParseOutcome> take(const std::string& arg)
    {
        std::string_view a = arg;
        const OptionRow* row = nullptr;
        std::optional<std::string> attached;
        if (a.size() > 2 && a.starts_with("--")) {
            auto eq = a.find('=');
            // Only the first '=' splits: in "--allow=::1" it is at 7, so the name is the 5
            // characters from 2 and the value is "::1". Later '=' signs stay in the value.
            row = find_long(a.substr(2, eq == std::string_view::npos ? std::string_view::npos : eq - 2));
            if (row && eq != std::string_view::npos) attached = std::string(a.substr(eq + 1));
        } else if (a.size() >= 2 && a[0] == '-' && a[1] != '-') {
            // Whatever follows the letter is the value, as in "-c/srv". An '=' there would be part
            // of it, and switches cannot be bundled.
            row = find_short(a[1]);
            if (row && a.size() > 2) attached = std::string(a.substr(2));
        }
        // Unknown options, bare words and a lone "-" all end here. The UTF-8 check comes first
        // because the other message repeats the argument.
        if (!row) {
            if (check_utf8(a)) return failure(program_, "invalid UTF-8 was detected in one or more arguments");
            return failure(program_, "unexpected argument '" + arg + "' found");
        }
        if (!takes_value(*row)) return take_switch(*row, attached);
        // An attached value is the tail of its argument: "--dav-pass=abc" has 14 bytes, 3 of them
        // the value, so the offset is 11. Without one, the place is set again below.
        value_at_ = {i_, attached ? arg.size() - attached->size() : 0};
        if (!attached) {
            // A following argument that starts with '-' counts as an option, not as the value;
            // such a value must be attached, as in "--dav-pass=-x". A lone "-" and an empty
            // argument are accepted.
            if (i_ + 1 >= argv_.size() || (argv_[i_ + 1].size() > 1 && argv_[i_ + 1][0] == '-'))
                return failure(program_, "a value is required for '" + display(*row) + "' but none was supplied");
            attached = argv_[++i_];
            value_at_ = {i_, 0};
        }
        return take_value(*row, *attached);
    }

    std::optional<ParseOutcome> take_switch(const OptionRow& row, const std::optional<std::string>& attached)
    {
        // Even an empty attachment is refused, as in "--file-api=".
        if (attached)
            return failure(program_, "unexpected value '" + *attached + "' for '" + display(row) +
                                         "' found; no more were expected");
        const auto* flag = std::get_if<bool Args::*>(&row.target);
        // The one row that takes no value and has no flag is the help. It leaves args unset and
        // the exit status at 0.
        if (!flag) {
            ParseOutcome outcome;
            outcome.out = help_text(program_);
            return outcome;
        }
        if (seen(row)) return repeated(row);
        args_.**flag = true;
        return std::nullopt;
    }

    std::optional<ParseOutcome> take_value(const OptionRow& row, const std::string& value)
    {
        if (row.value.utf8 && check_utf8(value))
            return failure(program_, "invalid UTF-8 was detected in one or more arguments");
        auto* list = std::get_if<std::vector<std::string> Args::*>(&row.target);
        // Lists skip this test, which is what lets them repeat.
        if (!list && seen(row)) return repeated(row);
        // Passing false only asks; marking here would record the other option as given.
        if (const OptionRow* other = row.excludes.empty() ? nullptr : find_long(row.excludes); other && seen(*other, false))
            return failure(program_, "the argument '" + display(row) + "' cannot be used with '" + display(*other) + "'");
        if (std::string_view why = row.value.why_not ? row.value.why_not(value) : ""; !why.empty())
            return failure(program_, "invalid value '" + value + "' for '" + display(row) + "': " + std::string(why));
        // The target holds a single alternative, so exactly one of these three assignments runs.
        if (list) (args_.**list).push_back(value);
        if (auto* field = std::get_if<std::string Args::*>(&row.target)) args_.**field = value;
        if (auto* field = std::get_if<std::optional<std::string> Args::*>(&row.target)) args_.**field = value;
        // Recorded by position rather than content, so that the caller can find the bytes in the
        // argument memory.
        if (row.value.secret) secrets_.push_back(value_at_);
        return std::nullopt;
    }

    // Whether the option came before; `mark` records that it has come now.
    bool seen(const OptionRow& row, bool mark = true)
    {
        // The index comes from the row's address, so `row` must be an element of options, not a
        // copy.
        std::size_t at = static_cast<std::size_t>(&row - options);
        bool was = seen_.test(at);
        if (mark) seen_.set(at);
        return was;
    }

    ParseOutcome repeated(const OptionRow& row)
    {
        return failure(program_, "the argument '" + display(row) + "' cannot be used multiple times");
    }

    const std::vector<std::string>& argv_;
    std::string program_;
    std::size_t i_ = 1;
    ArgPosition value_at_;  // where the value being taken lies in argv
    std::vector<ArgPosition> secrets_;
    Args args_;
    std::bitset<std::size(options)> seen_;
};

}  // namespace

ParseOutcome parse_args(const std::vector<std::string>& argv) { return Parser(argv).parse(); }

}  // namespace kovo
