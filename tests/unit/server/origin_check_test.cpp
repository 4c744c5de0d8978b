/*
 * Checks which requests is_origin_allowed lets through, first by their "Origin" header, then,
 * where that is absent, by the browser's "sec-fetch-site" mark. Each case builds a request by hand
 * and hands it over with an AppState whose allowed_origins it fills directly. The last test covers
 * parse_allowed_origin, which turns an option's text into the form such a list holds.
 */
#include "server/origin_check.hpp"

#include "server/app_state.hpp"

#include <gtest/gtest.h>

namespace {

TEST(OriginCheck, OwnAndListedOriginsPass)
{
    kovo::AppState state;
    state.allowed_origins = {"http://desktop.example:3000"};
    struct Case {
        std::vector<std::string> origins;
        std::optional<std::string> host;
        bool allowed;
    };
    const Case cases[] = {
        {{}, "127.0.0.1:8080", true},  // WebDAV clients, curl, navigations
        {{"http://127.0.0.1:8080"}, "127.0.0.1:8080", true},
        {{"http://localhost:8080"}, "localhost:8080", true},
        {{"HTTP://LOCALHOST:8080"}, "localhost:8080", true},
        {{"http://desktop.example:3000"}, "127.0.0.1:8080", true},
        {{"http://localhost:8080"}, "127.0.0.1:8080", false},  // same server, another origin
        {{"http://127.0.0.2:9000"}, "127.0.0.1:8080", false},
        {{"https://127.0.0.1:8080"}, "127.0.0.1:8080", false},
        {{"http://127.0.0.1"}, "127.0.0.1:8080", false},
        {{"http://desktop.example"}, "127.0.0.1:8080", false},
        {{"null"}, "127.0.0.1:8080", false},
        {{"http://127.0.0.1:8080"}, std::nullopt, false},  // no Host: no own origin to compare with
        {{"http://127.0.0.1:8080", "http://127.0.0.1:8080"}, "127.0.0.1:8080", false},
    };
    for (const auto& c : cases) {
        kovo::Request req;
        req.method = "PUT";
        req.target = "/dav/a.txt";
        // Without a host the header is left out, not sent empty.
        if (c.host) req.headers.add("host", *c.host);
        for (const auto& o : c.origins) req.headers.add("Origin", o);
        SCOPED_TRACE((c.origins.empty() ? "(no origin)" : c.origins[0]) + " host " + c.host.value_or("(none)"));
        EXPECT_EQ(kovo::is_origin_allowed(state, req), c.allowed);
    }
}

// Without "origin", a change that the browser marks as another site's is refused unless an allowed
// origin is of that kind of site: the browser does not say which page sent it.
TEST(OriginCheck, ChangesMarkedCrossSiteWithoutOrigin)
{
    struct Case {
        std::string method;
        std::optional<std::string> mark;
        std::string host;
        std::vector<std::string> allowed;
        bool passes;
    };
    const Case cases[] = {
        {"POST", "cross-site", "127.0.0.1:8080", {}, false},
        {"PUT", "same-site", "127.0.0.1:8080", {}, false},
        {"DELETE", "cross-site", "127.0.0.1:8080", {"http://127.0.0.1:8080"}, false},  // its own origin
        {"POST", "cross-site", "127.0.0.1:8080", {"http://desktop.example:3000"}, true},
        {"POST", "same-site", "127.0.0.1:8080", {"http://desktop.example:3000"}, false},
        {"POST", "same-site", "notes.example.org", {"http://desktop.example.org"}, true},
        {"POST", "cross-site", "notes.example.org", {"http://desktop.example.org"}, false},
        {"POST", "cross-site", "notes.example.org", {"https://notes.example.org"}, true},  // another scheme
        {"GET", "cross-site", "127.0.0.1:8080", {}, true},
        {"HEAD", "cross-site", "127.0.0.1:8080", {}, true},
        {"POST", "same-origin", "127.0.0.1:8080", {}, true},
        {"POST", "none", "127.0.0.1:8080", {}, true},  // typed by the user
        {"POST", std::nullopt, "127.0.0.1:8080", {}, true},  // not a browser
    };
    for (const auto& c : cases) {
        kovo::AppState state;
        // These go in without parse_allowed_origin, so the rows must already be in lower case.
        state.allowed_origins.insert(c.allowed.begin(), c.allowed.end());
        kovo::Request req;
        req.method = c.method;
        req.target = "/dav/a.txt";
        req.headers.add("host", c.host);
        if (c.mark) req.headers.add("sec-fetch-site", *c.mark);
        SCOPED_TRACE(c.method + " " + c.mark.value_or("(unmarked)") + " at " + c.host);
        EXPECT_EQ(kovo::is_origin_allowed(state, req), c.passes);
    }
}

// A valid value comes back in lower case with its port, if it has one.
TEST(OriginCheck, AllowOriginValues)
{
    EXPECT_EQ(kovo::parse_allowed_origin("http://Desktop.Example:3000"), "http://desktop.example:3000");
    EXPECT_EQ(kovo::parse_allowed_origin("https://kovo.example"), "https://kovo.example");
    // An origin ends after host and port, so even a lone "/" is refused, as are a path, query,
    // fragment or user name. An empty host fails, and so does a colon without a port.
    for (const char* bad : {"", "null", "*", "desktop.example", "http://desktop.example/", "http://h:3000/path",
                            "http://h?q", "http://h#f", "http://user@h", "http://", "http://h:"})
        EXPECT_FALSE(kovo::parse_allowed_origin(bad)) << bad;
}

}  // namespace
