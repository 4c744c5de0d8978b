/*
 * Checks what is settled at start-up: where the socket lives, how its place is prepared, what the
 * banner prints and how a system error is worded. The tests use the real environment and file
 * system, so each cleans up: HomeGuard changes HOME for one scope, and the directory test works in
 * a tree of its own that it deletes at both ends. Banner and error texts are compared literally.
 */
#include "server/startup.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Changes HOME until the end of the scope, then restores it. The environment belongs to the whole
// process, so no other thread may read it meanwhile. A null value unsets HOME.
class HomeGuard {
public:
    explicit HomeGuard(const char* value)
    {
        // The old value is copied into a string first, as the pointer from getenv may not survive
        // the setenv that follows.
        if (const char* old = std::getenv("HOME")) saved_ = old;
        if (value) setenv("HOME", value, 1);
        else unsetenv("HOME");
    }
    ~HomeGuard()
    {
        if (saved_) setenv("HOME", saved_->c_str(), 1);
        else unsetenv("HOME");
    }

private:
    // Empty when HOME was not set at all, which the destructor must tell apart from a HOME set to
    // "".
    std::optional<std::string> saved_;
};

TEST(SocketPath, FollowsHome)
{
    {
        HomeGuard home("/home/u");
        EXPECT_EQ(kovo::rpc_socket_path(), "/home/u/kovo/var/sockets/kovo_editor_ui.sock");
    }
    {
        HomeGuard home("/home/u/");
        EXPECT_EQ(kovo::rpc_socket_path(), "/home/u/kovo/var/sockets/kovo_editor_ui.sock");
    }
    {
        // An empty HOME counts as none. Simply putting it in front would give
        // "/kovo/var/sockets/...", at the root of the file system, which the last check rules out.
        HomeGuard home("");
        auto path = kovo::rpc_socket_path();  // the user database's home, or /tmp
        EXPECT_TRUE(path.ends_with("/kovo/var/sockets/kovo_editor_ui.sock")) << path;
        EXPECT_FALSE(path.starts_with("/kovo"));
    }
}

TEST(SocketPath, PreparesDirectoriesAndRemovesStaleEntries)
{
    // The process id keeps parallel runs apart, and the removal clears what an interrupted run
    // with the same id may have left.
    fs::path root = fs::temp_directory_path() / ("kovo-startup-" + std::to_string(getpid()));
    fs::remove_all(root);
    std::string path = (root / "kovo/var/sockets/kovo_editor_ui.sock").string();

    kovo::prepare_socket_path(path);
    EXPECT_TRUE(fs::is_directory(root / "kovo/var/sockets"));

    std::ofstream(path) << "stale";
    kovo::prepare_socket_path(path);
    // symlink_status looks at the entry itself. A plain exists(path) follows links and would
    // report a dangling link as absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));

    fs::create_symlink(root / "missing", path);  // dangling: stays
    kovo::prepare_socket_path(path);
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(path)));
    // The dangling link was kept, so it has to go by hand: create_symlink below fails if the name
    // is taken.
    fs::remove(path);

    std::ofstream(root / "target") << "keep";
    fs::create_symlink(root / "target", path);  // the link goes, its target stays
    kovo::prepare_socket_path(path);
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    EXPECT_TRUE(fs::exists(root / "target"));

    // A directory in the socket's place is reported as an error and not deleted.
    fs::create_directory(path);
    EXPECT_THROW(kovo::prepare_socket_path(path), std::system_error);
    fs::remove_all(root);
}

TEST(Banner, ShowsSettingsAndHidesThePassword)
{
    kovo::Args args;
    args.dav_pass = "secret";
    // The byte 0xff is not valid UTF-8; the banner must show it as U+FFFD, the bytes ef bf bd.
    args.content_dir = "./con\xfftent";
    std::string expected =
        "==================================================\n"
        "Kovo Editor UI\n"
        "Version: 0.1.0\n"
        "Socket: /s.sock\n"
        "Content directory: ./con\xef\xbf\xbdtent\n"
        "==================================================\n"
        "Editor UI:\n"
        "  /                - File browser\n"
        "  /editor          - File browser\n"
        "  /edit            - Single file editor\n"
        "\n"
        "WebDAV:\n"
        "  /dav/            - WebDAV endpoint\n"
        "  Username: admin\n"
        "  Password: ********\n"
        "\n"
        "API:\n"
        "  POST /rpc        - JSON-RPC proxy\n"
        "  WS   /ws/voice   - Voice transcription\n"
        "==================================================\n"
        "\n";
    EXPECT_EQ(kovo::banner(args, "/s.sock", false), expected);

    EXPECT_NE(kovo::banner(args, "/s.sock", true).find("Content directory: ./con\xef\xbf\xbdtent (created)\n"),
              std::string::npos);

    // The password is still set here, yet guest access replaces both the user name and the
    // password line.
    args.dav_guest = true;
    auto guest = kovo::banner(args, "/s.sock", false);
    EXPECT_NE(guest.find("  /dav/            - WebDAV endpoint\n  Auth: Guest access\n\nAPI:"), std::string::npos);
    EXPECT_EQ(guest.find("Password"), std::string::npos);

    args.file_api = true;
    auto with_api = kovo::banner(args, "/s.sock", false);
    EXPECT_NE(with_api.find("  POST /rpc        - JSON-RPC proxy\n"
                            "  GET  /api/files  - File listing\n"
                            "  GET  /api/file   - File load and save (POST)\n"
                            "  GET  /api/zip    - Files and folders as one zip\n"
                            "  GET  /api/find   - Quick open\n"
                            "  GET  /api/search - Text search\n"
                            "  WS   /ws/voice   - Voice transcription\n"),
              std::string::npos);
    // The indexing line comes directly after the content directory, and only with the file API on:
    // the full text expected above has none.
    EXPECT_NE(with_api.find("Content directory: ./con\xef\xbf\xbdtent\nIndexing ./con\xef\xbf\xbdtent\u2026\n"), std::string::npos);
}

TEST(OsError, NamesNumberKindAndMessage)
{
    // The expected number is Linux's value of EADDRINUSE; other systems number it differently.
    EXPECT_EQ(kovo::describe_os_error({EADDRINUSE, std::system_category()}),
              "Os { code: 98, kind: AddrInUse, message: \"Address already in use\" }");
}

}  // namespace
