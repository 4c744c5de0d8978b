/*
 * Parses the command line into settings, or into a finished help or error outcome. A constant
 * table describes the options and drives both the help text and the lookup, while a switch
 * statement decides where each value goes. Parser walks argv once with an index that a separate
 * value also moves forward, and the first problem ends the walk. Whether a password source was
 * given is checked after the walk, since options may come in any order.
 */
#include "server/args.hpp"

#include "common/utf8.hpp"
#include "server/host_check.hpp"
#include "server/origin_check.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include <array>
#include <string_view>

namespace kovo {

namespace {

// The numeric values serve as bit positions in Parser::seen_, so they have to stay below the width
// of unsigned.
enum class Opt { content_dir, allow, dav_user, dav_pass, dav_guest, allow_host, allow_origin, dav_pass_file, help };

// One option as the lookup and the help see it. An empty value_name is what sends an option to
// take_switch instead of take_value.
struct OptionRow {
    Opt id;
    char short_name;  // 0 for none
    std::string_view long_name;
    std::string_view value_name;  // empty for switches
    std::string_view help;
    std::string_view default_value;
};

// The help follows this order. The default texts are only shown, while the values in force are the
// initial values in Args, so a change to one needs the same change in the other.
constexpr std::array<OptionRow, 9> options{{
    {Opt::content_dir, 'c', "content-dir", "CONTENT_DIR", "Content directory to serve files from", "./content"},
    {Opt::allow, 'a', "allow", "ALLOWED_IPS",
     "Allowed IP addresses (can specify multiple times). If empty, all IPs allowed", ""},
    {Opt::dav_user, 0, "dav-user", "DAV_USER", "WebDAV username", "admin"},
    {Opt::dav_pass, 0, "dav-pass", "DAV_PASS", "WebDAV password", ""},
    {Opt::dav_guest, 0, "dav-guest", "", "Allow guest access to WebDAV", ""},
    {Opt::allow_host, 0, "allow-host", "HOST",
     "Allowed host names besides localhost (can specify multiple times), e.g. of a reverse proxy", ""},
    {Opt::allow_origin, 0, "allow-origin", "ORIGIN",
     "Allowed origins of other web pages, as scheme://host[:port] (can specify multiple times)", ""},
    {Opt::dav_pass_file, 0, "dav-pass-file", "PATH", "File whose first line is the WebDAV password", ""},
    {Opt::help, 'h', "help", "", "Print help", ""},
}};

constexpr std::string_view title = "Kovo Editor UI \u2014 HTTP admin interface with WebDAV and RPC proxy";

// Keeps what follows the last slash, so "/opt/bin/kovo" gives "kovo". The conversion is lossy
// because argv[0] may hold any bytes.
std::string program_name(const std::vector<std::string>& argv)
{
    if (argv.empty()) return "kovo_editor_ui";
    std::string_view first = argv[0];
    auto slash = first.rfind('/');
    return to_utf8_lossy(slash == std::string_view::npos ? first : first.substr(slash + 1));
}

// "--allow <ALLOWED_IPS>" as the help and the error reports name it.
std::string display(const OptionRow& row)
{
    std::string s = "--" + std::string(row.long_name);
    if (!row.value_name.empty()) s += " <" + std::string(row.value_name) + ">";
    return s;
}

std::string help_text(const std::string& program)
{
    // The left column is built first because its padding depends on the widest entry. That is "-c,
    // --content-dir <CONTENT_DIR>" with 31 characters, so "-h, --help" with 10 gets 31 - 10 + 2 =
    // 23 spaces.
    std::vector<std::string> lefts;
    std::size_t width = 0;
    for (const auto& row : options) {
        std::string left = row.short_name ? std::string("-") + row.short_name + ", " : std::string("    ");
        left += display(row);
        width = std::max(width, left.size());
        lefts.push_back(std::move(left));
    }
    std::string out = std::string(title) + "\n\nUsage: " + program + " [OPTIONS]\n\nOptions:\n";
    for (std::size_t i = 0; i < options.size(); ++i) {
        const auto& row = options[i];
        out += "  " + lefts[i] + std::string(width - lefts[i].size() + 2, ' ') + std::string(row.help);
        if (!row.default_value.empty()) out += " [default: " + std::string(row.default_value) + "]";
        out += "\n";
    }
    return out;
}

ParseOutcome failure(const std::string& program, const std::string& sentence)
{
    // The settings stay unset in this outcome, and status 2 marks a usage error.
    ParseOutcome outcome;
    outcome.exit_status = 2;
    outcome.err = "error: " + sentence + "\n\nUsage: " + program + " [OPTIONS]\n\nFor more information, try '--help'.\n";
    return outcome;
}

bool is_ip(const std::string& text)
{
    // 16 bytes hold an IPv6 address, the larger of the two results; the bytes themselves are not
    // used.
    unsigned char buf[16];
    return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

const OptionRow* find_long(std::string_view name)
{
    // Names must match in full, so "--dav" finds nothing. The pointer stays valid because the
    // table is static.
    for (const auto& row : options)
        if (row.long_name == name) return &row;
    return nullptr;
}

const OptionRow* find_short(char name)
{
    // Rows without a short name hold 0 and are skipped.
    for (const auto& row : options)
        if (row.short_name && row.short_name == name) return &row;
    return nullptr;
}

// Works for a single run: parse() moves the collected settings out, and argv is held by reference,
// so it must outlive the parser.
class Parser {
public:
    explicit Parser(const std::vector<std::string>& argv) : argv_(argv), program_(program_name(argv)) {}

    ParseOutcome parse()
    {
        for (i_ = 1; i_ < argv_.size(); ++i_) {
            if (argv_[i_] == "--") {  // ends the options; there are no positional arguments
                if (i_ + 1 < argv_.size()) return failure(program_, "unexpected argument '" + argv_[i_ + 1] + "' found");
                break;
            }
            // take() may move i_ on to a separate value, so the loop's own increment then lands on
            // the next option.
            if (auto stop = take(argv_[i_])) return *stop;
        }
        // Help has already returned from the loop, so "--help" works without a password. Guest
        // access, a password or a password file each satisfy this check.
        if (!args_.dav_guest && !args_.dav_pass && !args_.dav_pass_file)
            return failure(program_, "the following required arguments were not provided:\n  --dav-pass <DAV_PASS>");
        ParseOutcome outcome;
        outcome.args = std::move(args_);
        outcome.dav_pass_at = dav_pass_at_;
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
            // Only the first '=' separates, so "--dav-pass=a=b" has the value "a=b". "--dav-pass="
            // attaches an empty value, which differs from attaching none.
            auto eq = a.find('=');
            row = find_long(a.substr(2, eq == std::string_view::npos ? std::string_view::npos : eq - 2));
            if (row && eq != std::string_view::npos) attached = std::string(a.substr(eq + 1));
        } else if (a.size() >= 2 && a[0] == '-' && a[1] != '-') {
            row = find_short(a[1]);
            if (row && a.size() > 2) attached = std::string(a.substr(2));
        }
        if (!row) {
            // Checked first so that the message below never repeats bytes that are not UTF-8.
            if (check_utf8(a)) return failure(program_, "invalid UTF-8 was detected in one or more arguments");
            return failure(program_, "unexpected argument '" + arg + "' found");
        }
        if (row->value_name.empty()) return take_switch(*row, attached);
        if (!attached) {
            // An argument that starts with '-' counts as the next option, except a lone "-". A
            // value such as "-x" therefore has to be attached, as in "--dav-pass=-x".
            if (i_ + 1 >= argv_.size() || (argv_[i_ + 1].size() > 1 && argv_[i_ + 1][0] == '-'))
                return failure(program_, "a value is required for '" + display(*row) + "' but none was supplied");
            attached = argv_[++i_];
            value_offset_ = 0;
        } else {
            // For "--dav-pass=secret" this is 17 - 6 = 11, the index of the 's'.
            value_offset_ = arg.size() - attached->size();
        }
        return take_value(*row, *attached);
    }

    std::optional<ParseOutcome> take_switch(const OptionRow& row, const std::optional<std::string>& attached)
    {
        if (attached)
            return failure(program_, "unexpected value '" + *attached + "' for '" + display(row) +
                                         "' found; no more were expected");
        // Help ends parsing at once, leaving later arguments unread; an error in an earlier
        // argument has already won.
        if (row.id == Opt::help) {
            ParseOutcome outcome;
            outcome.out = help_text(program_);
            return outcome;
        }
        if (seen(row)) return repeated(row);
        // The table has two switches and help has returned above, so this one is dav_guest.
        // Another switch would need its own branch here.
        args_.dav_guest = true;
        return std::nullopt;
    }

    std::optional<ParseOutcome> take_value(const OptionRow& row, const std::string& value)
    {
        // Paths may hold any bytes; the other values must be UTF-8.
        bool path = row.id == Opt::content_dir || row.id == Opt::dav_pass_file;
        if (!path && check_utf8(value)) return failure(program_, "invalid UTF-8 was detected in one or more arguments");
        bool repeatable = row.id == Opt::allow || row.id == Opt::allow_host || row.id == Opt::allow_origin;
        // List options skip seen() altogether, so they can come again and their values pile up in
        // order.
        if (!repeatable && seen(row)) return repeated(row);
        switch (row.id) {
        case Opt::content_dir: args_.content_dir = value; break;
        case Opt::dav_user: args_.dav_user = value; break;
        case Opt::dav_pass:
            // The mirrored test under dav_pass_file catches the pair in the other order.
            if (args_.dav_pass_file) return conflict(row, Opt::dav_pass_file);
            args_.dav_pass = value;
            dav_pass_at_ = ArgPosition{i_, value_offset_};
            break;
        case Opt::dav_pass_file:
            if (args_.dav_pass) return conflict(row, Opt::dav_pass);
            args_.dav_pass_file = value;
            break;
        case Opt::allow_host:
            // What is stored is the parser's lower-case result, not the text as typed.
            if (auto host = parse_allowed_host(value)) args_.allowed_hosts.push_back(*host);
            else return invalid(row, value, "invalid host syntax (a name or address without port)");
            break;
        case Opt::allow_origin:
            if (auto origin = parse_allowed_origin(value)) args_.allowed_origins.push_back(*origin);
            else return invalid(row, value, "invalid origin syntax (scheme://host[:port])");
            break;
        case Opt::allow:
            if (!is_ip(value)) return invalid(row, value, "invalid IP address syntax");
            args_.allowed_ips.push_back(asio::ip::make_address(value));
            break;
        default: break;
        }
        return std::nullopt;
    }

    bool seen(const OptionRow& row)
    {
        // Tests and sets in one call, so asking also records the option. For dav_pass, number 3 in
        // the enum, the bit is 1 << 3 = 8.
        auto bit = 1u << static_cast<unsigned>(row.id);
        bool was = seen_ & bit;
        seen_ |= bit;
        return was;
    }

    ParseOutcome repeated(const OptionRow& row)
    {
        return failure(program_, "the argument '" + display(row) + "' cannot be used multiple times");
    }

    ParseOutcome conflict(const OptionRow& row, Opt earlier)
    {
        // The search result is used unchecked, which holds because each Opt value has a row in the
        // table.
        const OptionRow& other = *std::find_if(options.begin(), options.end(), [&](auto& r) { return r.id == earlier; });
        return failure(program_, "the argument '" + display(row) + "' cannot be used with '" + display(other) + "'");
    }

    ParseOutcome invalid(const OptionRow& row, const std::string& value, std::string_view reason)
    {
        return failure(program_, "invalid value '" + value + "' for '" + display(row) + "': " + std::string(reason));
    }

    const std::vector<std::string>& argv_;
    std::string program_;
    // Shared by parse() and take(): it names the argument being read, or the separate value once
    // that is taken.
    std::size_t i_ = 1;
    std::size_t value_offset_ = 0;  // where the current option's value starts in its argument
    std::optional<ArgPosition> dav_pass_at_;
    Args args_;
    unsigned seen_ = 0;
};

}  // namespace

ParseOutcome parse_args(const std::vector<std::string>& argv) { return Parser(argv).parse(); }

}  // namespace kovo
