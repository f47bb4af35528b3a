#include "platform/files.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test_util.hpp"

using platform::FileKind;
using platform_test::entries;
using platform_test::mode_of;
using platform_test::TempDir;

TEST(PlatformFiles, WhatStandsAtAPath) {
    TempDir tmp;
    platform_test::write_text(tmp / "file", "abc", 0644);
    platform_test::write_text(tmp / "tool", "#!/bin/sh\n", 0755);
    ::mkdir((tmp / "dir").c_str(), 0700);
    ::mkdir((tmp / "open-dir").c_str(), 0755);
    ::mkfifo((tmp / "fifo").c_str(), 0600);
    ::symlink((tmp / "tool").c_str(), (tmp / "tool-link").c_str());
    ::symlink((tmp / "dir").c_str(), (tmp / "dir-link").c_str());
    ::symlink((tmp / "missing").c_str(), (tmp / "dangling").c_str());
    struct Row {
        const char* name;
        std::optional<FileKind> followed;  // nullopt: file_info fails
        std::optional<FileKind> itself;    // link_info
        bool regular, directory, executable, private_dir;
    };
    const Row rows[] = {
        {"file", FileKind::Regular, FileKind::Regular, true, false, false, false},
        {"tool", FileKind::Regular, FileKind::Regular, true, false, true, false},
        {"dir", FileKind::Directory, FileKind::Directory, false, true, false, true},
        {"open-dir", FileKind::Directory, FileKind::Directory, false, true, false, false},
        {"fifo", FileKind::Other, FileKind::Other, false, false, false, false},
        {"tool-link", FileKind::Regular, FileKind::Symlink, true, false, true, false},
        {"dir-link", FileKind::Directory, FileKind::Symlink, false, true, false, false},
        {"dangling", std::nullopt, FileKind::Symlink, false, false, false, false},
        {"missing", std::nullopt, std::nullopt, false, false, false, false},
        {"file/below", std::nullopt, std::nullopt, false, false, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string p = tmp / row.name;
        auto f = platform::file_info(p);
        auto l = platform::link_info(p);
        ASSERT_EQ(f.has_value(), row.followed.has_value());
        ASSERT_EQ(l.has_value(), row.itself.has_value());
        if (f) {
            EXPECT_EQ(f->kind, *row.followed);
        } else {
            EXPECT_TRUE(f.error().not_found()) << f.error().code;
        }
        if (l) {
            EXPECT_EQ(l->kind, *row.itself);
        }
        EXPECT_EQ(platform::exists(p), row.followed.has_value());
        EXPECT_EQ(platform::is_regular_file(p), row.regular);
        EXPECT_EQ(platform::is_directory(p), row.directory);
        EXPECT_EQ(platform::is_executable(p), row.executable);
        EXPECT_EQ(platform::is_private_dir(p), row.private_dir);
    }
    auto file = platform::file_info(tmp / "file");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->size, 3u);
    EXPECT_EQ(file->permissions, 0644u);
    EXPECT_TRUE(file->owned_by_user);
    // One file under two names has one id; two files have two.
    EXPECT_EQ(platform::file_info(tmp / "tool-link")->id, platform::file_info(tmp / "tool")->id);
    EXPECT_NE(file->id, platform::file_info(tmp / "tool")->id);
    auto missing = platform::file_info(tmp / "missing");
    EXPECT_EQ(missing.error().message, "No such file or directory");
}

TEST(PlatformFiles, MakePrivateDir) {
    TempDir tmp;
    const std::string nested = tmp / "a/b/brindova";
    ASSERT_TRUE(platform::make_private_dir(nested));
    EXPECT_TRUE(std::filesystem::is_directory(nested));
    EXPECT_EQ(mode_of(nested), 0700u);
    EXPECT_TRUE(platform::is_private_dir(nested));
    // Existing folder with loose permissions is tightened; trailing slash accepted.
    ASSERT_EQ(::chmod(nested.c_str(), 0755), 0);
    ASSERT_TRUE(platform::make_private_dir(nested + "/"));
    EXPECT_EQ(mode_of(nested), 0700u);
    // A file in the way.
    platform_test::write_text(tmp / "file", "x");
    struct Row {
        std::string dir;
        int code;
    };
    const Row rows[] = {{tmp / "file", ENOTDIR}, {tmp / "file/sub", ENOTDIR}, {"", ENOENT}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.dir);
        auto r = platform::make_private_dir(row.dir);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, row.code);
        EXPECT_FALSE(r.error().message.empty());
    }
}

TEST(PlatformFiles, WriteFileAtomicAndReadFile) {
    TempDir tmp;
    const std::string p = tmp / "settings.json";
    ASSERT_TRUE(platform::write_file_atomic(p, "{\"a\":1}"));
    EXPECT_EQ(platform::read_file(p), "{\"a\":1}");
    EXPECT_EQ(mode_of(p), 0600u);

    mode_t old_umask = ::umask(077);  // the asked mode wins over the umask
    ASSERT_TRUE(platform::write_file_atomic(p, std::string("bin\0ary", 7), 0644));
    ::umask(old_umask);
    EXPECT_EQ(platform::read_file(p), std::string("bin\0ary", 7));
    EXPECT_EQ(mode_of(p), 0644u);

    const std::string big(3u << 20, 'q');
    ASSERT_TRUE(platform::write_file_atomic(p, big));
    EXPECT_EQ(platform::read_file(p), big);
    ASSERT_TRUE(platform::write_file_atomic(p, ""));
    EXPECT_EQ(platform::read_file(p), "");

    // Failure: missing folder; the reason is the system's text.
    auto missing = platform::write_file_atomic(tmp / "missing/x.json", "x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "No such file or directory");
    // Failure on rename (target is a non-empty folder): old content kept, no temp file left.
    ::mkdir((tmp / "dir").c_str(), 0755);
    platform_test::write_text(tmp / "dir/inner", "keep");
    EXPECT_FALSE(platform::write_file_atomic(tmp / "dir", "x"));
    EXPECT_EQ(platform::read_file(tmp / "dir/inner"), "keep");
    EXPECT_EQ(entries(tmp.path()), (std::set<std::string>{"dir", "settings.json"}));

    EXPECT_EQ(platform::read_file(tmp / "nope").error().code, ENOENT);
    EXPECT_EQ(platform::read_file(tmp.path()).error().code, EISDIR);
}

TEST(PlatformFiles, ReadRegularFileReadsOnlyBoundedRegularFiles) {
    TempDir tmp;
    platform_test::write_text(tmp / "abc", "abc");
    platform_test::write_text(tmp / "empty", "");
    ::mkfifo((tmp / "fifo").c_str(), 0600);
    ::mkdir((tmp / "dir").c_str(), 0700);
    ::symlink((tmp / "abc").c_str(), (tmp / "link").c_str());
    {
        int fd = ::open((tmp / "huge").c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, off_t{1} << 40), 0);  // sparse: 1 TiB that no reader may take whole
        ::close(fd);
    }
    using Kind = platform::ReadFailure::Kind;
    struct Row {
        const char* name;
        std::size_t limit;
        std::optional<std::string> text;  // else the failure below
        Kind kind = Kind::System;
        int error = 0;
    };
    const Row rows[] = {
        {"abc", 3, "abc"},
        {"abc", 2, std::nullopt, Kind::TooLarge},
        {"empty", 0, ""},
        {"huge", 1u << 20, std::nullopt, Kind::TooLarge},
        {"fifo", 1u << 20, std::nullopt, Kind::NotRegular},
        {"dir", 1u << 20, std::nullopt, Kind::NotRegular},
        {"link", 1u << 20, std::nullopt, Kind::NotRegular},
        {"missing", 1u << 20, std::nullopt, Kind::System, ENOENT},
        {"abc/below", 1u << 20, std::nullopt, Kind::System, ENOTDIR},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto got = platform::read_regular_file(tmp / row.name, row.limit);
        if (row.text) {
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(*got, *row.text);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().kind, row.kind);
            EXPECT_EQ(got.error().error.code, row.error);
        }
    }
}

TEST(PlatformFiles, NoReplaceWritesAndLeftoversOfKilledWriters) {
    TempDir tmp;
    const std::string p = tmp / "token.key";
    ASSERT_TRUE(platform::write_file_new(p, "first"));
    EXPECT_EQ(mode_of(p), 0600u);
    EXPECT_TRUE(platform::write_file_new(p, "second").error().already_exists());
    EXPECT_EQ(platform_test::read_text(p), "first");
    platform_test::write_text(tmp / "other", "other");
    EXPECT_TRUE(platform::rename_noreplace(tmp / "other", p).error().already_exists());
    EXPECT_EQ(platform_test::read_text(p), "first");
    EXPECT_TRUE(platform::rename_noreplace(tmp / "other", tmp / "moved"));
    EXPECT_EQ(platform_test::read_text(tmp / "moved"), "other");
    EXPECT_TRUE(platform::rename_noreplace(tmp / "missing", tmp / "x").error().not_found());
    EXPECT_EQ(entries(tmp.path()), (std::set<std::string>{"moved", "token.key"}));  // no temp file left behind

    // Leftovers: the temp names of the atomic writes and the per-process names of earlier builds; files
    // that only look alike, and a folder, stay.
    for (const char* name : {"token.key.tmp-0123456789abcdef", "token.key.tmp.1", "token.key.tmp.4242",
                             "token.key.tmp-0123", "token.key.tmp-0123456789ABCDEF", "token.key.tmp.",
                             "token.key.tmp.12a", "token.keyx.tmp-0123456789abcdef", "token.key.bad"})
        platform_test::write_text(tmp / name, "x");
    ::mkdir((tmp / "token.key.tmp-fedcba9876543210").c_str(), 0700);
    EXPECT_EQ(platform::remove_temp_leftovers(p), 3u);
    EXPECT_EQ(entries(tmp.path()),
              (std::set<std::string>{"moved", "token.key", "token.key.bad", "token.key.tmp-0123",
                                     "token.key.tmp-0123456789ABCDEF", "token.key.tmp-fedcba9876543210",
                                     "token.key.tmp.", "token.key.tmp.12a", "token.keyx.tmp-0123456789abcdef"}));
    EXPECT_EQ(platform::remove_temp_leftovers(tmp / "missing-folder/token.key"), 0u);
}

TEST(PlatformFiles, RemoveFile) {
    TempDir tmp;
    platform_test::write_text(tmp / "file", "x");
    ::mkdir((tmp / "dir").c_str(), 0700);
    ::symlink((tmp / "file").c_str(), (tmp / "link").c_str());
    struct Row {
        const char* name;
        int code;  // 0: removed
    };
    const Row rows[] = {{"link", 0}, {"file", 0}, {"file", ENOENT}, {"dir", EISDIR}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto r = platform::remove_file(tmp / row.name);
        EXPECT_EQ(r ? 0 : r.error().code, row.code);
    }
    EXPECT_EQ(entries(tmp.path()), (std::set<std::string>{"dir"}));
}

TEST(PlatformFiles, OutputFiles) {
    TempDir tmp;
    using Mode = platform::OutputFile::Mode;
    platform_test::write_text(tmp / "old", "old content", 0644);
    ::symlink((tmp / "old").c_str(), (tmp / "link").c_str());
    struct Row {
        const char* name;
        Mode how;
        int code;             // 0: written
        const char* content;  // what the file then holds
    };
    const Row rows[] = {
        {"fresh", Mode::New, 0, "data"},
        {"fresh", Mode::New, EEXIST, "data"},
        {"old", Mode::Truncate, 0, "data"},
        {"link", Mode::Truncate, ELOOP, "data"},  // the link is refused, its target untouched (now "data")
        {"missing/x", Mode::Truncate, ENOENT, nullptr},
    };
    mode_t old_umask = ::umask(077);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto f = platform::OutputFile::create(tmp / row.name, row.how, 0640);
        if (row.code != 0) {
            ASSERT_FALSE(f);
            EXPECT_EQ(f.error().code, row.code);
        } else {
            ASSERT_TRUE(f);
            ASSERT_TRUE(f->write_all("da"));
            ASSERT_TRUE(f->write_all("ta"));
            ASSERT_TRUE(f->sync_and_close());
            EXPECT_FALSE(f->is_open());
            EXPECT_FALSE(f->write_all("more"));
        }
        if (row.content) {
            EXPECT_EQ(platform_test::read_text(tmp / row.name), row.content);
        }
    }
    ::umask(old_umask);
    EXPECT_EQ(mode_of(tmp / "fresh"), 0640u);  // a new file gets the mode asked for
    EXPECT_EQ(mode_of(tmp / "old"), 0644u);    // an emptied one keeps its own
}

TEST(PlatformFiles, InputFilesNeverWaitOnOpen) {
    TempDir tmp;
    platform_test::write_text(tmp / "file", "abc");
    ::mkfifo((tmp / "fifo").c_str(), 0600);
    ::mkdir((tmp / "dir").c_str(), 0700);
    struct Row {
        const char* name;
        int open_code;  // 0: opens
        FileKind kind;
    };
    const Row rows[] = {
        {"file", 0, FileKind::Regular},
        {"fifo", 0, FileKind::Other},  // no writer: a blocking open would wait here forever
        {"dir", 0, FileKind::Directory},
        {"missing", ENOENT, FileKind::Other},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto f = platform::InputFile::open(tmp / row.name);
        if (row.open_code) {
            ASSERT_FALSE(f);
            EXPECT_EQ(f.error().code, row.open_code);
            continue;
        }
        ASSERT_TRUE(f);
        auto info = f->info();
        ASSERT_TRUE(info);
        EXPECT_EQ(info->kind, row.kind);
    }
    auto f = platform::InputFile::open(tmp / "file");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->read_all(), "abc");
    EXPECT_EQ(platform::InputFile::open(tmp / "dir")->read_all().error().code, EISDIR);
}
