/*
 * Gives storage tests a real temporary directory with a `Storage` opened on it, and removes the
 * directory after the test. Tests act through the storage and then check the result with plain
 * file system calls, so a wrong answer from the storage cannot hide itself. Storage calls are
 * coroutines, and the helpers drive them to completion through `run`.
 */
#pragma once
// A fresh content directory per test, and helpers to look at it from outside the storage.

#include "storage/storage.hpp"

#include "support/in_process.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace kovo::storage {

using kovo::testing::run;
namespace stdfs = std::filesystem;

// Error codes compare equal only if their categories match too, so the expected values must use
// the system category.
inline std::error_code errno_code(int code) { return std::error_code(code, std::system_category()); }

// A fresh content directory per test.
class StorageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (stdfs::temp_directory_path() / "kovo-storage-XXXXXX").string();
        // Replaces the X's in the string itself, so the path is usable only after this call.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        store_ = std::make_unique<Storage>(root_.string());
    }
    void TearDown() override { stdfs::remove_all(root_); }

    stdfs::path at(const std::string& name) const { return root_ / name; }

    void put(const std::string& name, const std::string& content, mode_t mode = 0644) const
    {
        std::ofstream(at(name), std::ios::binary) << content;
        // Set explicitly because the mode of a newly created file depends on the process's mask.
        // The stream above is a temporary and already closed.
        stdfs::permissions(at(name), static_cast<stdfs::perms>(mode));
    }

    std::string contents(const std::string& name) const
    {
        std::ifstream in(at(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    mode_t mode_of(const std::string& name) const
    {
        struct stat st {};
        EXPECT_EQ(::lstat(at(name).c_str(), &st), 0);
        // Drops the file type bits, so 0100754 becomes 0754.
        return st.st_mode & 07777;
    }

    // Every name in the directory, hidden ones included.
    std::set<std::string> names(const std::string& dir = "") const
    {
        std::set<std::string> out;
        for (const auto& entry : stdfs::directory_iterator(root_ / dir)) out.insert(entry.path().filename());
        return out;
    }

    // The caller owns the writer; destroying it without a commit abandons the write.
    FsResult<std::unique_ptr<WriteFile>> open_write(const std::string& path, WriteOptions options = {}) const
    {
        return run(store_->open_write(path, options));
    }

    // Opens, writes `content` and commits; the first failure is returned.
    FsResult<Done> write_file(const std::string& path, const std::string& content, WriteOptions options = {}) const
    {
        return run([&]() -> asio::awaitable<FsResult<Done>> {
            auto file = co_await store_->open_write(path, options);
            if (!file) co_return file.error();
            if (auto wrote = co_await (*file)->write(content); !wrote) co_return wrote;
            co_return co_await (*file)->commit();
        }());
    }

    stdfs::path root_;
    std::unique_ptr<Storage> store_;
};

// Restores the process's file-creation mask.
class Umask {
public:
    // The mask belongs to the whole process, and setting it returns the previous one, kept for the
    // destructor.
    explicit Umask(mode_t mask) : old_(::umask(mask)) {}
    ~Umask() { ::umask(old_); }

private:
    mode_t old_;
};
}  // namespace kovo::storage
