/*
 * Runs parse_args on whole argument lists and checks what it gives back: either parsed arguments,
 * or the texts and exit status to end with. A refusal goes to err with status 2, the help to out
 * with status 0, and args is empty in both. Accepted arguments are also passed to make_app_state,
 * to check what the server works with after values are lower-cased and duplicates merged. The
 * program name is element 0 of each list, and the positions reported for a password count it too.
 */
#include "server/command_line.hpp"

#include "server/app_state.hpp"

#include <gtest/gtest.h>

using kovo::parse_args;

namespace {

// Follows the sentence in each refusal, whichever option is at fault. It starts with a blank line
// and ends with a newline, and the comparison is exact.
const std::string usage_tail = "\n\nUsage: kovo_editor_ui [OPTIONS]\n\nFor more information, try '--help'.\n";

// One refused command line: args leaves out the program name, and sentence leaves out the leading
// "error: " and the usage lines, which the loop adds.
struct ErrorCase {
    std::vector<std::string> args;
    std::string sentence;
};

}  // namespace

// Each row breaks one rule, and the whole error text is compared, so a changed word or placeholder
// such as <ALLOWED_IPS> fails here.
TEST(Args, RefusesBadCommandLinesWithTheirSentence)
{
    // Most rows carry --dav-guest so that the missing password is not what gets reported. An
    // option's name is not taken as a value: "-c --dav-user" lacks one. A repeat is refused even
    // with the same value, as in "-c a -c a". When --dav-pass and --dav-pass-file are both given,
    // the later one is named first in the sentence. An address must be bare: no port, prefix
    // length, list, brackets or zone.
    const ErrorCase cases[] = {
        {{}, "the following required arguments were not provided:\n  --dav-pass <DAV_PASS>"},
        {{"--dav-guest", "--version"}, "unexpected argument '--version' found"},
        {{"--dav-guest", "extra"}, "unexpected argument 'extra' found"},
        {{"--dav-guest", "-x"}, "unexpected argument '-x' found"},
        {{"--dav-guest", "--content-dir"}, "a value is required for '--content-dir <CONTENT_DIR>' but none was supplied"},
        {{"--dav-guest", "-c", "--dav-user"}, "a value is required for '--content-dir <CONTENT_DIR>' but none was supplied"},
        {{"--dav-guest", "-c", "a", "-c", "a"}, "the argument '--content-dir <CONTENT_DIR>' cannot be used multiple times"},
        {{"--dav-guest", "--dav-guest"}, "the argument '--dav-guest' cannot be used multiple times"},
        {{"--dav-pass", "a", "--dav-pass=b"}, "the argument '--dav-pass <DAV_PASS>' cannot be used multiple times"},
        {{"--dav-guest", "--dav-user", "a", "--dav-user", "b"},
         "the argument '--dav-user <DAV_USER>' cannot be used multiple times"},
        {{"--dav-guest=true"}, "unexpected value 'true' for '--dav-guest' found; no more were expected"},
        {{"--dav-guest", "--file-api", "--file-api"}, "the argument '--file-api' cannot be used multiple times"},
        {{"--dav-guest", "--file-api=yes"}, "unexpected value 'yes' for '--file-api' found; no more were expected"},
        {{"--dav-guest", "--allow", "127.0.0.1:8080"},
         "invalid value '127.0.0.1:8080' for '--allow <ALLOWED_IPS>': invalid IP address syntax"},
        {{"--dav-guest", "-a", "localhost"}, "invalid value 'localhost' for '--allow <ALLOWED_IPS>': invalid IP address syntax"},
        {{"--dav-guest", "-a", "10.0.0.0/8"},
         "invalid value '10.0.0.0/8' for '--allow <ALLOWED_IPS>': invalid IP address syntax"},
        {{"--dav-guest", "-a", "127.0.0.1,::1"},
         "invalid value '127.0.0.1,::1' for '--allow <ALLOWED_IPS>': invalid IP address syntax"},
        {{"--dav-guest", "-a", "[::1]"}, "invalid value '[::1]' for '--allow <ALLOWED_IPS>': invalid IP address syntax"},
        {{"--dav-guest", "-a", "fe80::1%lo"},
         "invalid value 'fe80::1%lo' for '--allow <ALLOWED_IPS>': invalid IP address syntax"},
        {{"--dav-guest", "--dav-user", "\xff"}, "invalid UTF-8 was detected in one or more arguments"},
        {{"--dav-pass", "a", "--dav-pass-file", "f"},
         "the argument '--dav-pass-file <PATH>' cannot be used with '--dav-pass <DAV_PASS>'"},
        {{"--dav-pass-file=f", "--dav-pass=a"},
         "the argument '--dav-pass <DAV_PASS>' cannot be used with '--dav-pass-file <PATH>'"},
        {{"--dav-pass-file", "f", "--dav-pass-file", "f"},
         "the argument '--dav-pass-file <PATH>' cannot be used multiple times"},
        {{"--dav-guest", "--dav-pass-file"}, "a value is required for '--dav-pass-file <PATH>' but none was supplied"},
        {{"--dav-guest", "--allow-host", "notes.example.org:443"},
         "invalid value 'notes.example.org:443' for '--allow-host <HOST>': invalid host syntax (a name or address without port)"},
        {{"--dav-guest", "--allow-origin", "http://desktop.example/"},
         "invalid value 'http://desktop.example/' for '--allow-origin <ORIGIN>': invalid origin syntax (scheme://host[:port])"},
        {{"--dav-guest", "--allow-origin", "null"},
         "invalid value 'null' for '--allow-origin <ORIGIN>': invalid origin syntax (scheme://host[:port])"},
        {{"--dav-guest", "--allow-host", "\xff"}, "invalid UTF-8 was detected in one or more arguments"},
        {{"--dav-guest", "--search-memory", "1G"},
         "invalid value '1G' for '--search-memory <MIB>': not a number of MiB from 0 to 1048576"},
    };
    for (const auto& c : cases) {
        // A full path, though the usage line expected in err shows the bare name.
        std::vector<std::string> argv{"/usr/bin/kovo_editor_ui"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.sentence);
        auto outcome = parse_args(argv);
        EXPECT_FALSE(outcome.args);
        EXPECT_EQ(outcome.exit_status, 2);
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, "error: " + c.sentence + usage_tail);
    }
}

// The help is compared byte for byte, so a new option, another default or a changed column width
// has to be entered here as well.
TEST(Args, HelpListsOptionsWithDefaults)
{
    // Here -h stands beside a valid option; the parse still yields no args, and status 0 tells
    // this apart from a refusal.
    auto outcome = parse_args({"./kovo_editor_ui", "--dav-guest", "-h"});
    EXPECT_FALSE(outcome.args);
    EXPECT_EQ(outcome.exit_status, 0);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.out,
              "Kovo Editor UI \u2014 HTTP admin interface with WebDAV and RPC proxy\n"
              "\n"
              "Usage: kovo_editor_ui [OPTIONS]\n"
              "\n"
              "Options:\n"
              "  -c, --content-dir <CONTENT_DIR>  Content directory to serve files from [default: ./content]\n"
              "  -a, --allow <ALLOWED_IPS>        Allowed IP addresses (can specify multiple times). If empty, all IPs "
              "allowed\n"
              "      --dav-user <DAV_USER>        WebDAV username [default: admin]\n"
              "      --dav-pass <DAV_PASS>        WebDAV password\n"
              "      --dav-guest                  Allow guest access to WebDAV\n"
              "      --file-api                   Serve the editor's file and listing APIs from the content directory\n"
              "      --allow-host <HOST>          Allowed host names besides localhost (can specify multiple times), e.g. of "
              "a reverse proxy\n"
              "      --allow-origin <ORIGIN>      Allowed origins of other web pages, as scheme://host[:port] (can specify "
              "multiple times)\n"
              "      --dav-pass-file <PATH>       File whose first line is the WebDAV password\n"
              "      --history-dir <DIR>          Folder for earlier versions of changed and deleted files, outside the "
              "content directory\n"
              "      --no-history                 Keep no earlier versions of changed and deleted files\n"
              "      --history-max-size <SIZE>    Most space the earlier versions may take, in bytes or with K, M or G "
              "[default: 1G]\n"
              "      --search-memory <MIB>        Memory the search index may use, in MiB; past it, or with 0, searches "
              "read every file [default: 512]\n"
              "  -h, --help                       Print help\n");
}

// First the defaults, then the ways to write a value: joined to the short letter, as the next
// argument, or after "=".
TEST(Args, DefaultsAndValueForms)
{
    // Guest access alone satisfies the need for a password, so this is a shortest accepted line
    // and shows the defaults.
    auto guest = parse_args({"k", "--dav-guest"});
    ASSERT_TRUE(guest.args);
    EXPECT_EQ(guest.args->content_dir, "./content");
    EXPECT_EQ(guest.args->dav_user, "admin");
    // Unset, not an empty password.
    EXPECT_FALSE(guest.args->dav_pass);
    EXPECT_TRUE(guest.args->allowed_ips.empty());
    EXPECT_TRUE(guest.args->dav_guest);
    EXPECT_FALSE(guest.args->file_api);
    // The flag must reach the application state too, both when off and, below, when on.
    EXPECT_FALSE(kovo::make_app_state(*guest.args)->file_api);

    auto api = parse_args({"k", "--file-api", "--dav-pass", "p"});
    ASSERT_TRUE(api.args);
    EXPECT_TRUE(api.args->file_api);
    EXPECT_FALSE(api.args->dav_guest);
    EXPECT_TRUE(kovo::make_app_state(*api.args)->file_api);

    // The same line as the accepted one below plus a last "-c", which is both a repeat and without
    // a value. Only the refusal is checked, not which of the two sentences it gives.
    auto full = parse_args({"k", "-c/srv/notes/", "--allow", "127.0.0.1", "-a", "::1", "--allow=127.0.0.1",
                            "--dav-user=bob", "--dav-pass", "p:a:ss", "-c"});
    EXPECT_FALSE(full.args);  // -c twice

    auto ok = parse_args({"k", "-c/srv/notes/", "--allow", "127.0.0.1", "-a", "::1", "--allow=127.0.0.1",
                          "--dav-user=bob", "--dav-pass", "p:a:ss"});
    ASSERT_TRUE(ok.args);
    EXPECT_EQ(ok.args->content_dir, "/srv/notes/");
    ASSERT_EQ(ok.args->allowed_ips.size(), 3u);
    EXPECT_EQ(ok.args->allowed_ips[1], "::1");
    EXPECT_EQ(ok.args->dav_user, "bob");
    // Colons in a password are kept; nothing is split off at the first one.
    EXPECT_EQ(*ok.args->dav_pass, "p:a:ss");
    // The state holds each address once, so the three entries above become two.
    EXPECT_EQ(kovo::make_app_state(*ok.args)->allowed_ips.size(), 2u);

    // The byte \xe9 at the end is not valid UTF-8. A user name or host with such bytes is refused,
    // but a directory name is passed on unchanged.
    auto raw_dir = parse_args({"k", "--dav-guest", "--content-dir", "caf\xe9"});
    ASSERT_TRUE(raw_dir.args);  // a path may hold any bytes
    EXPECT_EQ(raw_dir.args->content_dir, "caf\xe9");
}

// Covers the host and origin lists, the password file, and the reported position of a password
// given on the command line.
TEST(Args, SecurityOptions)
{
    auto ok = parse_args({"k", "--allow-host", "Notes.Example.org", "--allow-host=[::2]", "--allow-origin",
                          "http://Desktop.example:3000", "--allow-origin=https://kovo.example", "--dav-pass-file", "/run/pw\xff"});
    ASSERT_TRUE(ok.args);  // the file stands in for --dav-pass
    auto state = kovo::make_app_state(*ok.args);  // compared in lower case
    // Hosts are compared as a vector, so their order counts: as given, with the brackets of the
    // IPv6 address kept. Origins are a set, where order does not matter.
    EXPECT_EQ(state->allowed_hosts, (std::vector<std::string>{"notes.example.org", "[::2]"}));
    EXPECT_EQ(state->allowed_origins, (std::unordered_set<std::string>{"http://desktop.example:3000", "https://kovo.example"}));
    // Like the content directory, this path may hold bytes that are not UTF-8.
    EXPECT_EQ(ok.args->dav_pass_file, "/run/pw\xff");
    EXPECT_FALSE(ok.args->dav_pass);
    // The path of a password file is no password, so there is nothing to hide.
    EXPECT_TRUE(ok.secrets.empty());

    // Where the password lies, so that start-up can hide it.
    auto apart = parse_args({"k", "-c", "d", "--dav-pass", "pw"});
    ASSERT_EQ(apart.secrets.size(), 1u);
    // Counted with the program name: k is 0, -c 1, d 2, --dav-pass 3 and pw 4.
    EXPECT_EQ(apart.secrets[0].index, 4u);
    EXPECT_EQ(apart.secrets[0].offset, 0u);
    auto joined = parse_args({"k", "--dav-pass=pw", "-c", "d"});
    ASSERT_EQ(joined.secrets.size(), 1u);
    EXPECT_EQ(joined.secrets[0].index, 1u);
    // "--dav-pass=" is 11 characters long, so the password starts at offset 11 of the same
    // argument and the option's name lies before it.
    EXPECT_EQ(joined.secrets[0].offset, 11u);
}
