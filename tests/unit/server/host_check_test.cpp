/*
 * Checks which hosts a request may name and which texts are accepted as entries of the host list.
 * The first test sends a table of targets and Host fields through request() and is_host_allowed();
 * the second calls parse_allowed_host() alone, whose lower-case results have the form that the
 * first test puts into the state by hand.
 */
#include "server/host_check.hpp"

#include "server/app_state.hpp"

#include <gtest/gtest.h>

namespace {

// Each entry becomes a Host field of its own, so an empty vector gives a request without one and
// two entries give a repeated field, which is refused even when both are equal.
kovo::Request request(std::string target, std::vector<std::string> hosts)
{
    kovo::Request req;
    req.method = "GET";
    req.target = std::move(target);
    for (auto& h : hosts) req.headers.add("Host", h);
    return req;
}

TEST(HostCheck, LoopbackNamesAndListedHostsPass)
{
    kovo::AppState state;
    // Listed in lower case and without a port: Notes.Example.Org:443 must still match
    // notes.example.org, so neither the case nor the port of the request may count.
    state.allowed_hosts = {"notes.example.org", "[fd00::5]"};
    struct Case {
        std::string target;
        std::vector<std::string> hosts;
        bool allowed;
    };
    const Case cases[] = {
        {"/dav/a", {"127.0.0.1:8080"}, true},
        {"/dav/a", {"localhost:8080"}, true},
        {"/dav/a", {"LocalHost"}, true},
        {"/dav/a", {"[::1]:8080"}, true},
        {"/dav/a", {"notes.example.org"}, true},
        {"/dav/a", {"Notes.Example.Org:443"}, true},
        {"/dav/a", {"[FD00::5]:8443"}, true},
        {"/dav/a", {}, true},  // HTTP/1.0 without Host
        {"/dav/a", {"attacker.example:8080"}, false},
        {"/dav/a", {"localhost.attacker.example"}, false},
        {"/dav/a", {"127.0.0.2:8080"}, false},
        {"/dav/a", {"local%68ost"}, false},
        {"/dav/a", {"admin@localhost"}, false},
        {"/dav/a", {""}, false},
        {"/dav/a", {"bad host"}, false},
        {"/dav/a", {"localhost", "attacker.example"}, false},
        {"/dav/a", {"localhost", "localhost"}, false},
        // An absolute-form target's authority wins over the Host field.
        {"http://attacker.example:8080/dav/a", {"localhost"}, false},
        {"http://localhost:8080/dav/a", {"attacker.example"}, true},
        {"http://localhost:8080/dav/a", {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target + " " + (c.hosts.empty() ? "(no host)" : c.hosts[0]));
        EXPECT_EQ(kovo::is_host_allowed(state, request(c.target, c.hosts)), c.allowed);
    }
}

TEST(HostCheck, AllowHostValues)
{
    EXPECT_EQ(kovo::parse_allowed_host("Notes.Example.ORG"), "notes.example.org");
    EXPECT_EQ(kovo::parse_allowed_host("192.168.1.5"), "192.168.1.5");
    EXPECT_EQ(kovo::parse_allowed_host("[fd00::5]"), "[fd00::5]");
    // A port, user part or scheme makes the whole value invalid; it is not cut off to leave a
    // usable host.
    for (const char* bad : {"", "notes.example.org:443", "user@host", "two words", "[fd00::5", "http://host"})
        EXPECT_FALSE(kovo::parse_allowed_host(bad)) << bad;
}

}  // namespace
