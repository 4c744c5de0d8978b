// MKCOL, DELETE, COPY and MOVE through the endpoint, on a fresh content directory.

#include "webdav/dav_request.hpp"

#include "dav_fixture.hpp"
#include "support/injected_fault.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

namespace kovo::webdav::testing {
namespace {

namespace fs = std::filesystem;

// Takes a full path, for files outside the fixture's directory. A missing file reads as an empty
// string, so compare the result with a text that is not empty.
std::string read_path(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

Headers with(std::initializer_list<std::pair<std::string, std::string>> fields)
{
    Headers headers;
    for (const auto& [name, value] : fields) headers.add(name, value);
    return headers;
}

using NamespaceOps = DavFixture;

// --- MKCOL -----------------------------------------------------------------------------------------

TEST_F(NamespaceOps, MakeCollection)
{
    write_file("file.txt", "x");
    struct Case {
        std::string target;
        Headers headers;
        int status;
        const char* content_location;  // null: none
    };
    // The cases run in order on one directory and build on each other: the second MKCOL of
    // /dav/new gets 405 because the first created it. /dav/a/b gets 409 because its parent a does
    // not exist.
    const Case cases[] = {
        {"/dav/new", {}, 201, nullptr},
        {"/dav/new", {}, 405, nullptr},
        {"/dav/file.txt", {}, 405, nullptr},
        {"/dav/a/b", {}, 409, nullptr},
        {"/dav/new2/", {}, 201, "/dav/new2/"},
        {"/dav/new3", with({{"if-none-match", "*"}}), 201, nullptr},
        {"/dav/new3", with({{"if-none-match", "*"}}), 412, nullptr},  // conditions come before creating
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target + " -> " + std::to_string(c.status));
        auto got = call("MKCOL", c.target, c.headers);
        EXPECT_EQ(got.status, c.status);
        if (c.status >= 400) expect_error_answer(got, c.status, false);
        auto location = got.header("content-location");
        // Both sides fall back to "none", so a missing header and a null expectation compare
        // equal, and an unexpected header shows its value in the failure.
        EXPECT_EQ(location ? *location : "none", c.content_location ? c.content_location : "none");
    }
    EXPECT_TRUE(fs::is_directory(at("new2")));
    // The umask can only be read by setting it, so it is set to 0 and put back at once.
    mode_t mask = umask(0);
    umask(mask);
    // The mask 07777 drops the file type bits. With a umask of 0022 the expected mode is 0700, as
    // that umask takes away only bits that are not set anyway.
    EXPECT_EQ(stat_of("new").stx_mode & 07777, 0700 & ~mask);
}

// --- DELETE ----------------------------------------------------------------------------------------

TEST_F(NamespaceOps, DeleteRemovesSubtree)
{
    make_dir("d");
    make_dir("d/sub");
    write_file("d/sub/deep.txt", "1");
    write_file("d/top.txt", "2");
    write_file("plain.txt", "3");

    auto got = call("DELETE", "/dav/d");
    EXPECT_EQ(got.status, 204);
    EXPECT_EQ(got.body, "");
    EXPECT_FALSE(fs::exists(at("d")));
    EXPECT_EQ(call("DELETE", "/dav/plain.txt").status, 204);
    EXPECT_FALSE(fs::exists(at("plain.txt")));
    // Deleting the same name again finds nothing, so a repeated DELETE is a 404 and not another
    // 204.
    expect_error_answer(call("DELETE", "/dav/plain.txt"), 404, false);
}

TEST_F(NamespaceOps, DeleteDepth)
{
    // The directory "full" has to survive both refused requests, since the last request removes
    // it. Depth 0 is refused there because it has a member, while the same header is accepted for
    // the empty directory.
    make_dir("full");
    write_file("full/f", "x");
    make_dir("empty");

    expect_error_answer(call("DELETE", "/dav/full", with({{"depth", "0"}})), 405, false);
    EXPECT_TRUE(fs::exists(at("full/f")));
    expect_error_answer(call("DELETE", "/dav/full", with({{"depth", "1"}})), 400, false);
    EXPECT_EQ(call("DELETE", "/dav/empty/", with({{"depth", "0"}})).status, 204);
    EXPECT_FALSE(fs::exists(at("empty")));
    // The capital letter is deliberate input: the depth value is matched without regard to case.
    EXPECT_EQ(call("DELETE", "/dav/full", with({{"depth", "Infinity"}})).status, 204);
    EXPECT_FALSE(fs::exists(at("full")));
}

TEST_F(NamespaceOps, DeleteNeverFollowsLinks)
{
    make_dir("target");
    write_file("target/keep.txt", "kept");
    fs::create_directory_symlink(at("target"), at("link"));
    make_dir("d");
    // Two places are covered: a link met while a tree is removed, and a link that is itself the
    // request's target.
    fs::create_directory_symlink(at("target"), at("d/inner-link"));

    EXPECT_EQ(call("DELETE", "/dav/d").status, 204);
    EXPECT_EQ(call("DELETE", "/dav/link").status, 204);
    // Plain exists would follow the link and judge its target. symlink_status looks at the link's
    // own entry, which is what must be gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(at("link"))));
    EXPECT_FALSE(fs::exists(at("d")));
    EXPECT_EQ(read_file("target/keep.txt"), "kept");
}

TEST_F(NamespaceOps, DeleteRefusesTheRootAndFailedConditions)
{
    write_file("f.txt", "x");
    expect_error_answer(call("DELETE", "/dav/"), 403, false);
    // The tag cannot match the file's real one, so the condition fails before anything is removed.
    expect_error_answer(call("DELETE", "/dav/f.txt", with({{"if-match", "\"other\""}})), 412, false);
    EXPECT_TRUE(fs::exists(at("f.txt")));
}

// Root ignores permission bits, so there the member that cannot be removed sits on a read-only bind mount,
// made in a private mount namespace by a copy of this test run in a child process.
constexpr const char* readonly_child = "KOVO_READONLY_DELETE_DIR";

// Takes a handler instead of using the fixture's, because the child process runs these checks with
// its own endpoint on the parent's directory.
void check_delete_with_unremovable_member(const Handler& handler)
{
    auto got = kovo::testing::call(handler, "DELETE", "/dav/d");
    EXPECT_EQ(got.status, 207);
    // Only the file is listed. The directories locked and d stay too, as they are not empty, but
    // that follows from the file's failure and is not reported separately.
    EXPECT_EQ(got.body,
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
              "<D:multistatus xmlns:D=\"DAV:\">\n"
              "  <D:response>\n"
              "    <D:href>/dav/d/locked/f.txt</D:href>\n"
              "    <D:status>HTTP/1.1 403 Forbidden</D:status>\n"
              "  </D:response>\n"
              "</D:multistatus>\n");
    // The resource itself failing is answered by its status alone.
    expect_error_answer(kovo::testing::call(handler, "DELETE", "/dav/d/locked/f.txt"), 403, false);
}

TEST_F(NamespaceOps, DeleteReportsMembersItCannotRemove)
{
    // The variable is set only in the command built below, so finding it means this is the child.
    // It works on the parent's prepared tree, not on the directory its own SetUp made, and returns
    // before it could start another child.
    if (const char* dir = std::getenv(readonly_child)) {
        Endpoint endpoint{std::make_shared<const storage::Storage>(dir)};
        return check_delete_with_unremovable_member([&](Request& req) { return kovo::testing::answered(endpoint.handle(req)); });
    }
    make_dir("d");
    write_file("d/other.txt", "gone");
    make_dir("d/locked");
    write_file("d/locked/f.txt", "stays");

    if (geteuid() != 0) {
        // Removing a file needs write permission on the directory that holds it, not on the file,
        // so the directory is what gets locked.
        fs::permissions(at("d/locked"), fs::perms(0555));
        check_delete_with_unremovable_member(handler_);
        // Put back so that TearDown can delete the tree.
        fs::permissions(at("d/locked"), fs::perms(0755));
    } else {
        // A trial run: where even an empty command cannot get a mount namespace, the test is
        // skipped instead of failing.
        if (std::system("unshare -m true 2>/dev/null") != 0) GTEST_SKIP() << "no mount namespace for root";
        // readlink adds no terminating null. The zeroed array and the size less one make sure
        // there is one.
        char self[PATH_MAX] = {};
        ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
        std::string locked = at("d/locked").string();
        // The directory is bound onto itself to become a mount of its own, which the second mount
        // turns read-only. Private propagation keeps both out of the parent's namespace. Exit code
        // 77 marks a failed mount, so it can be told from a failed test. exec replaces the shell,
        // so otherwise the status is that of the test program, and the filter makes it run this
        // one test.
        std::string command = "unshare -m --propagation private sh -c '{ mount --bind " + locked + " " + locked +
                              " && mount -o remount,bind,ro " + locked + "; } || exit 77; exec env " +
                              readonly_child + "=" + dir_.string() + " " + self +
                              " --gtest_filter=NamespaceOps.DeleteReportsMembersItCannotRemove'";
        int status = std::system(command.c_str());
        if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "no read-only bind mount";
        ASSERT_EQ(status, 0) << command;
    }
    EXPECT_FALSE(fs::exists(at("d/other.txt")));  // the walk went on past the failure
    // For root this reads what the child left: the directory is shared, while the read-only mount
    // existed only in the child's namespace.
    EXPECT_EQ(read_file("d/locked/f.txt"), "stays");
}

// --- COPY ------------------------------------------------------------------------------------------

TEST_F(NamespaceOps, CopyFile)
{
    write_file("a.txt", "alpha");
    // The source is rewritten between the calls, so the destination's content tells which copy
    // wrote it last.
    auto copy_to = [&](std::string destination, Headers extra = {}) {
        extra.add("destination", std::move(destination));
        return call("COPY", "/dav/a.txt", extra);
    };
    EXPECT_EQ(copy_to("/dav/b.txt").status, 201);
    EXPECT_EQ(read_file("b.txt"), "alpha");
    write_file("a.txt", "beta");
    // The destination exists by now, so the answer is 204 where the first copy got 201.
    EXPECT_EQ(copy_to("/dav/b.txt").status, 204);
    EXPECT_EQ(read_file("b.txt"), "beta");
    write_file("a.txt", "gamma");
    expect_error_answer(copy_to("/dav/b.txt", with({{"overwrite", "F"}})), 412, false);
    EXPECT_EQ(read_file("b.txt"), "beta");
    EXPECT_EQ(copy_to("http://elsewhere.example:81/dav/c.txt?q=1").status, 201);  // the host is ignored
    // The query is dropped as well: the file is named c.txt, without "?q=1".
    EXPECT_EQ(read_file("c.txt"), "gamma");
    EXPECT_EQ(read_file("a.txt"), "gamma");
}

TEST_F(NamespaceOps, CopyAndMoveRefusals)
{
    make_dir("a");
    make_dir("a/b");
    write_file("f.txt", "x");
    struct Case {
        std::string method, source, destination;
        Headers extra;
        int status;
        // True in this table just for a destination that is missing or cannot be turned into a
        // path under /dav. Refusals that depend on the tree or on the other headers keep the
        // connection open.
        bool closing;
    };
    // Each case must leave the tree as it was, so they share one setup and the checks after the
    // loop hold for all of them together. A copy to the same path or into the source's own subtree
    // is a 403, while a destination whose parent is missing or is a file is a 409.
    const Case cases[] = {
        {"COPY", "/dav/a", "/dav/a/", {}, 403, false},
        {"COPY", "/dav/a", "/dav/a/b", {}, 403, false},
        {"MOVE", "/dav/a", "/dav/a/b/c", {}, 403, false},
        {"MOVE", "/dav/a/b", "/dav/a", {}, 403, false},  // replacing the destination would take the source
        {"COPY", "/dav/f.txt", "/dav/missing/f.txt", {}, 409, false},
        {"COPY", "/dav/f.txt", "/dav/f.txt/g", {}, 409, false},
        {"COPY", "/dav/f.txt", "/dav/", {}, 409, false},
        {"COPY", "/dav/nothing", "/dav/g.txt", {}, 404, false},
        {"MOVE", "/dav/f.txt", "/dav/g.txt", with({{"depth", "0"}}), 400, false},
        {"COPY", "/dav/f.txt", "/dav/g.txt", with({{"depth", "1"}}), 400, false},
        {"COPY", "/dav/f.txt", "/dav/g.txt", with({{"if-match", "\"nope\""}}), 412, false},
        {"COPY", "/dav/f.txt", "", {}, 400, true},  // no "destination" header at all
        {"COPY", "/dav/f.txt", "not a url", {}, 400, true},
        {"COPY", "/dav/f.txt", "http://h/elsewhere/g.txt", {}, 502, true},
        {"COPY", "/dav/f.txt", "/dav/../../g.txt", {}, 403, true},
        {"MOVE", "/dav/f.txt", "/dav/a%2Fb", {}, 400, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.source + " -> " + c.destination);
        Headers headers = c.extra;
        // An empty destination leaves the header out; it is not sent with an empty value.
        if (!c.destination.empty()) headers.add("destination", c.destination);
        expect_error_answer(call(c.method, c.source, headers), c.status, c.closing);
    }
    EXPECT_TRUE(fs::is_directory(at("a/b")));
    EXPECT_EQ(read_file("f.txt"), "x");
    EXPECT_FALSE(fs::exists(at("g.txt")));
}

TEST_F(NamespaceOps, CopyTree)
{
    make_dir("src");
    make_dir("src/sub");
    write_file("src/sub/deep.txt", "deep");
    write_file("src/top.txt", "top");
    fs::create_symlink(at("src/top.txt"), at("src/file-link"));

    EXPECT_EQ(call("COPY", "/dav/src/", with({{"destination", "/dav/dst/"}})).status, 201);
    EXPECT_EQ(read_file("dst/sub/deep.txt"), "deep");
    EXPECT_EQ(read_file("dst/top.txt"), "top");
    // is_regular_file on the plain path would follow a link and pass for one. The link's own
    // status shows that a real file was made.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(at("dst/file-link"))));  // the content, not the link
    EXPECT_EQ(read_file("dst/file-link"), "top");

    EXPECT_EQ(call("COPY", "/dav/src", with({{"destination", "/dav/shallow"}, {"depth", "0"}})).status, 201);
    // Depth 0 creates the directory alone, without the members of the source.
    EXPECT_TRUE(fs::is_empty(at("shallow")));
}

TEST_F(NamespaceOps, CopyReportsALinkedDirectoryInsteadOfFollowingIt)
{
    make_dir("src");
    write_file("src/f.txt", "f");
    // The link points to the directory that holds it, so a copy that followed it would descend
    // into src again and again.
    fs::create_directory_symlink(at("src"), at("src/loop"));

    auto got = call("COPY", "/dav/src", with({{"destination", "/dav/dst"}}));
    EXPECT_EQ(got.status, 207);
    // The failed item is named by its place in the destination, not in the source.
    EXPECT_NE(got.body.find("<D:href>/dav/dst/loop</D:href>"), std::string::npos) << got.body;
    EXPECT_EQ(read_file("dst/f.txt"), "f");
    EXPECT_FALSE(fs::exists(fs::symlink_status(at("dst/loop"))));
}

TEST_F(NamespaceOps, CopyOntoExistingDirectory)
{
    make_dir("src");
    write_file("src/new.txt", "new");
    make_dir("dst");
    write_file("dst/old.txt", "old");

    // Depth 0 keeps an existing directory as it is.
    EXPECT_EQ(call("COPY", "/dav/src", with({{"destination", "/dav/dst"}, {"depth", "0"}})).status, 204);
    EXPECT_TRUE(fs::exists(at("dst/old.txt")));
    EXPECT_FALSE(fs::exists(at("dst/new.txt")));

    // Without a depth header the old tree is replaced and not merged: old.txt must go, even though
    // the source has no file of that name.
    EXPECT_EQ(call("COPY", "/dav/src", with({{"destination", "/dav/dst"}})).status, 204);
    EXPECT_FALSE(fs::exists(at("dst/old.txt")));
    EXPECT_EQ(read_file("dst/new.txt"), "new");
}

// --- MOVE ------------------------------------------------------------------------------------------

TEST_F(NamespaceOps, MoveFile)
{
    write_file("a.txt", "alpha");
    write_file("b.txt", "old");
    EXPECT_EQ(call("MOVE", "/dav/a.txt", with({{"destination", "/dav/c.txt"}})).status, 201);
    EXPECT_FALSE(fs::exists(at("a.txt")));
    EXPECT_EQ(read_file("c.txt"), "alpha");

    // Replaced by the rename itself: the old file lives on only through its other name.
    fs::create_hard_link(at("b.txt"), at("b-alias.txt"));
    EXPECT_EQ(call("MOVE", "/dav/c.txt", with({{"destination", "/dav/b.txt"}})).status, 204);
    EXPECT_EQ(read_file("b.txt"), "alpha");
    // The second name shows how the file was replaced. Writing the new content into the old file
    // would have changed it under both names, and this would read "alpha".
    EXPECT_EQ(read_file("b-alias.txt"), "old");
    EXPECT_FALSE(fs::exists(at("c.txt")));
}

TEST_F(NamespaceOps, MoveDirectoryOverDirectory)
{
    make_dir("src");
    write_file("src/new.txt", "new");
    make_dir("dst");
    write_file("dst/old.txt", "old");
    // This refusal must leave both trees whole, because the move below starts from them.
    expect_error_answer(call("MOVE", "/dav/src", with({{"destination", "/dav/dst"}, {"overwrite", "F"}})), 412,
                        false);
    // A rename cannot replace a directory that still has entries, so old.txt has to go before src
    // can take the place of dst.
    EXPECT_EQ(call("MOVE", "/dav/src/", with({{"destination", "/dav/dst/"}})).status, 204);
    EXPECT_FALSE(fs::exists(at("src")));
    EXPECT_FALSE(fs::exists(at("dst/old.txt")));
    EXPECT_EQ(read_file("dst/new.txt"), "new");
}

TEST_F(NamespaceOps, MoveTakesTheLinkItself)
{
    write_file("target.txt", "t");
    // The link's text is relative. It still resolves after the move because the new name is in the
    // same directory.
    fs::create_symlink("target.txt", at("link"));
    EXPECT_EQ(call("MOVE", "/dav/link", with({{"destination", "/dav/moved"}})).status, 201);
    // Reads the text stored in the link, so a copied file in its place would fail here.
    EXPECT_EQ(fs::read_symlink(at("moved")), "target.txt");
    EXPECT_EQ(read_file("target.txt"), "t");
}

// A move onto another file system cannot be one rename: it fails before the destination is touched.
TEST_F(NamespaceOps, MoveAcrossDevicesLeavesTheDestination)
{
    // /dev/shm is usually a memory file system of its own, while the fixture's directory is under
    // /tmp. The device check below confirms it.
    char other[] = "/dev/shm/kovo-move-XXXXXX";
    if (!mkdtemp(other)) GTEST_SKIP() << "no /dev/shm";
    fs::path shm = other;
    // Declared right after the directory is made, so that a skip or a failed assertion further
    // down also deletes it. TearDown would remove only the link to it.
    struct Cleanup {
        fs::path path;
        ~Cleanup() { fs::remove_all(path); }
    } cleanup{shm};
    struct statx here = stat_of("."), there {};
    ASSERT_EQ(::statx(AT_FDCWD, other, 0, STATX_BASIC_STATS, &there), 0);
    // A device is identified by the major and minor number together. If both agree, a rename would
    // work and there is nothing to test.
    if (here.stx_dev_major == there.stx_dev_major && here.stx_dev_minor == there.stx_dev_minor)
        GTEST_SKIP() << "/dev/shm is on the same device";
    // The link brings the other file system into the endpoint's tree as /dav/elsewhere.
    fs::create_directory_symlink(shm, at("elsewhere"));
    make_dir("src");
    write_file("src/f.txt", "f");
    write_file("file.txt", "file");
    fs::create_directory(shm / "dst");
    std::ofstream(shm / "dst" / "old.txt") << "old";
    std::ofstream(shm / "old-file.txt") << "old";

    // The destination directory has a member that would have to be removed before a rename. That
    // old.txt survives shows that the device boundary is noticed before the clearing starts.
    expect_error_answer(call("MOVE", "/dav/src", with({{"destination", "/dav/elsewhere/dst"}})), 502, true);
    expect_error_answer(call("MOVE", "/dav/file.txt", with({{"destination", "/dav/elsewhere/old-file.txt"}})),
                        502, true);
    EXPECT_EQ(read_path(shm / "dst" / "old.txt"), "old");
    EXPECT_EQ(read_path(shm / "old-file.txt"), "old");
    EXPECT_TRUE(fs::exists(at("src/f.txt")));
    EXPECT_TRUE(fs::exists(at("file.txt")));
}

// --- Storage failures ------------------------------------------------------------------------------

using kovo::testing::Call;
using kovo::testing::InjectedFault;

// The multistatus of DELETE, COPY and MOVE: each failed item with its status line.
std::string multistatus(const std::vector<std::pair<std::string, std::string>>& items)
{
    // Builds the whole body, so the comparison also covers the order of the items and finds extra
    // ones.
    std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">\n";
    for (const auto& [href, status] : items)
        body += "  <D:response>\n    <D:href>" + href + "</D:href>\n    <D:status>HTTP/1.1 " + status +
                "</D:status>\n  </D:response>\n";
    return body + "</D:multistatus>\n";
}

// The n-th storage call of a kind fails: the operation answers by its own statuses, a failure of the request's
// own resource by an error answer and failed members by a multistatus, and what could not go stays.
TEST_F(NamespaceOps, StorageFailuresAreAnsweredPerOperation)
{
    struct Case {
        std::string method, target, destination;
        Call call;
        // The same call can mean different things by its position, so nth picks which one gets the
        // error code.
        int nth, error;
        int status;
        bool closing;
        std::vector<std::pair<std::string, std::string>> failed;  // the multistatus items of a 207
        std::vector<std::string> kept;                            // still there afterwards
    };
    // For DELETE of /dav/d the first remove is d/f.txt: a failed member, so a 207 that names it.
    // The second is d itself, so its EBUSY is a plain 500 with no items. In the same way a failed
    // make_directory for the copy's own destination is an error answer, while a failed copy of
    // a.txt inside it is an item. A failed sync is reported on the new directory, whose href ends
    // in a slash, and the file copied into it stays.
    const Case cases[] = {
        {"MKCOL", "/dav/new", "", Call::make_directory, 1, EACCES, 403, false, {}, {}},
        {"MKCOL", "/dav/new", "", Call::make_directory, 1, EEXIST, 405, false, {}, {}},
        {"MKCOL", "/dav/new", "", Call::make_directory, 1, ENOENT, 409, false, {}, {}},
        {"MKCOL", "/dav/new", "", Call::make_directory, 1, ENOSPC, 507, true, {}, {}},
        {"DELETE", "/dav/file.txt", "", Call::remove, 1, EROFS, 403, false, {}, {"file.txt"}},
        {"DELETE", "/dav/d", "", Call::remove, 1, EACCES, 207, false, {{"/dav/d/f.txt", "403 Forbidden"}},
         {"d/f.txt"}},
        {"DELETE", "/dav/d", "", Call::remove, 2, EBUSY, 500, true, {}, {"d"}},
        {"COPY", "/dav/file.txt", "/dav/other.txt", Call::copy, 1, EIO, 500, true, {}, {"other.txt"}},
        {"COPY", "/dav/src", "/dav/new", Call::make_directory, 1, EDQUOT, 507, true, {}, {}},
        {"COPY", "/dav/src", "/dav/new", Call::copy, 1, EIO, 207, false,
         {{"/dav/new/a.txt", "500 Internal Server Error"}}, {"new"}},
        {"COPY", "/dav/src", "/dav/new", Call::sync, 1, ENOSPC, 207, false,
         {{"/dav/new/", "507 Insufficient Storage"}}, {"new/a.txt"}},
        {"COPY", "/dav/src", "/dav/dst", Call::remove, 1, EACCES, 207, false,
         {{"/dav/dst/old.txt", "403 Forbidden"}}, {"dst/old.txt"}},
        {"MOVE", "/dav/file.txt", "/dav/moved.txt", Call::rename, 1, EXDEV, 502, true, {}, {"file.txt"}},
        {"MOVE", "/dav/file.txt", "/dav/other.txt", Call::rename, 1, EACCES, 403, false, {},
         {"file.txt", "other.txt"}},
        {"MOVE", "/dav/src", "/dav/dst", Call::remove, 1, EACCES, 207, false,
         {{"/dav/dst/old.txt", "403 Forbidden"}}, {"src/a.txt", "dst/old.txt"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target + " " + std::to_string(c.nth) + ": " + std::strerror(c.error));
        // Earlier cases leave their changes behind, so every case starts from an emptied
        // directory. The directory itself stays, because the storage was opened on it in SetUp.
        for (const auto& entry : fs::directory_iterator(dir_)) fs::remove_all(entry.path());
        make_dir("d");
        write_file("d/f.txt", "f");  // one member each, so the order of the calls is known
        make_dir("src");
        write_file("src/a.txt", "a");
        make_dir("dst");
        write_file("dst/old.txt", "old");
        write_file("file.txt", "file");
        write_file("other.txt", "other");

        Headers headers;
        if (!c.destination.empty()) headers.add("destination", c.destination);
        // The tree is built before the fault exists, and the object lives to the end of the loop
        // body, so the request runs while it is in place.
        InjectedFault fault(c.call, c.nth, c.error);
        auto got = call(c.method, c.target, headers);
        // A 207 carries a body, which expect_error_answer would reject, so it is compared with the
        // expected items.
        if (c.status != 207) expect_error_answer(got, c.status, c.closing);
        else EXPECT_EQ(got.body, multistatus(c.failed));
        EXPECT_EQ(got.status, c.status);
        for (const auto& kept : c.kept) EXPECT_TRUE(fs::exists(at(kept))) << kept;
        // Holds for every case: a COPY or MOVE onto other.txt that fails must leave its old
        // content, and the remaining cases do not name it.
        EXPECT_EQ(read_file("other.txt"), "other");
        EXPECT_FALSE(c.call == Call::copy && fs::exists(at("new/a.txt")));  // a failed copy is removed again
    }
}

}  // namespace
}  // namespace kovo::webdav::testing
