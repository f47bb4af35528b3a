// The login file across processes: one lock held across instances (never stuck on a dead holder), an
// expiry deletion that removes only the file it judged, a damaged key replaced, a blocked login folder,
// leftovers of killed writers, odd files in place of the login file or the key, a read-only home.
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <thread>

#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "services/storage.hpp"
#include "support/core_test_support.hpp"
#if !defined(_WIN32)
#include "support/login_test_support.hpp"
#endif

using namespace brindova;
using namespace std::chrono_literals;

namespace {

constexpr std::int64_t kNow = 1760000000;

class ServicesLoginFile : public ::testing::Test {
protected:
    void SetUp() override { testenv::use_home(dir_.path()); }
    std::string folder() const { return dir_.path() + "/.orvanel"; }
    std::string file() const { return folder() + "/auth_token.json"; }
    std::string key_dir() const { return dir_.path() + "/.local/share/brindova"; }
    std::string key() const { return key_dir() + "/token.key"; }
    // Back to a home with nothing in it.
    void clean_home() {
        std::filesystem::remove_all(dir_.path() + "/.local");
        std::filesystem::remove_all(folder());
    }
    // Another instance: a process of its own that has taken the login lock file when this returns
    // (brindova_lock_holder with `args` after the lock file's path).
    std::unique_ptr<platform::Child> holder_of_lock(std::vector<std::string> args) {
        platform::ProcessSpec spec;
        spec.program = BRINDOVA_LOCK_HOLDER;
        spec.args = {folder() + "/auth_token.lock"};
        spec.args.insert(spec.args.end(), args.begin(), args.end());
        std::string err;
        auto child = platform::Child::spawn(spec, {}, err);
        EXPECT_TRUE(child) << err;
        if (!child) return nullptr;
        std::string said;
        char buf[64];
        while (said.find('\n') == std::string::npos) {
            auto n = child->read_some(buf, sizeof buf);
            if (!n || *n == 0) break;
            said.append(buf, *n);
        }
        EXPECT_EQ(said, "locked\n");
        return child;
    }
    coretest::TempDir dir_;
};

std::string g_fresh_text;
void replace_with_fresh() {
    // Another writer puts a new file in place (a new file renamed over the old one).
    platform::write_file_atomic(platform::get_env(testenv::home_var()).value_or("") + "/.orvanel/auth_token.json",
                                g_fresh_text, 0600);
}

}  // namespace

TEST_F(ServicesLoginFile, AnotherInstancesLockIsWaitedFor) {
    ASSERT_TRUE(save_auth_at({"old", "n", 60}, kNow - 3600));  // expired at kNow
    ASSERT_TRUE(save_auth_at({"fresh", "n", 7200}, kNow));
    test_support::write_text(dir_.file("fresh.json"), test_support::read_text(file()));
    ASSERT_TRUE(save_auth_at({"old", "n", 60}, kNow - 3600));
    // Another instance holds the lock, saves a fresh login a moment later, then lets go.
    auto other = holder_of_lock({"400", dir_.file("fresh.json"), file()});
    ASSERT_TRUE(other);
    auto r = load_auth_at(kNow + 1);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->token, "fresh");
    auto st = other->wait_for(120s);
    ASSERT_TRUE(st);
    EXPECT_EQ(*st, platform::ExitStatus::exited_with(0));
}

TEST_F(ServicesLoginFile, AKilledHolderDoesNotBlock) {
    // The same save, load and clear with no other instance at all: this machine's time for them now.
    auto floor_start = std::chrono::steady_clock::now();
    ASSERT_TRUE(save_auth_at({"t", "n", 7200}, kNow));
    ASSERT_TRUE(load_auth_at(kNow));
    ASSERT_TRUE(clear_auth());
    const auto floor = std::chrono::steady_clock::now() - floor_start;
    ASSERT_TRUE(save_auth_at({"t", "n", 7200}, kNow));
    auto other = holder_of_lock({});
    ASSERT_TRUE(other);
    other->kill_group();
    ASSERT_TRUE(other->wait_for(120s));
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(save_auth_at({"t2", "n", 7200}, kNow));
    ASSERT_TRUE(load_auth_at(kNow));
    ASSERT_TRUE(clear_auth());
    // Not waiting for the dead holder's lock (a lock that is waited for makes a save wait seconds).
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3 * floor + 3s)
        << "without a holder: " << std::chrono::duration_cast<std::chrono::milliseconds>(floor).count() << " ms";
}

TEST_F(ServicesLoginFile, ExpiryDeletesOnlyTheFileItJudged) {
    ASSERT_TRUE(save_auth_at({"fresh", "n", 7200}, kNow));
    g_fresh_text = test_support::read_text(file());
    ASSERT_TRUE(save_auth_at({"old", "n", 60}, kNow - 3600));
    set_before_expiry_delete_for_testing(replace_with_fresh);
    auto r = load_auth_at(kNow + 1);
    set_before_expiry_delete_for_testing(nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "配置错误: 登录已过期，请重新登录");
    auto again = load_auth_at(kNow + 1);
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(again->token, "fresh");
}

// Another program (an antivirus scanner, the indexer) reading the login file while a login is saved: the
// save waits for it to let go (Windows) rather than failing.
TEST_F(ServicesLoginFile, ASaveWaitsForAReaderThatLetsGo) {
    ASSERT_TRUE(save_auth_at({"old", "n", 7200}, kNow));
    std::optional<platform::InputFile> reader;
    {
        auto opened = platform::InputFile::open(file());
        ASSERT_TRUE(opened.has_value());
        reader.emplace(std::move(*opened));
    }
    // The reader lets go once the save is under way (its temp stands beside the file), after holding on a
    // moment longer; a save that has ended by then needs no letting go.
    std::atomic<bool> done{false};
    auto save_under_way = [&] {
        std::error_code ec;
        for (std::filesystem::directory_iterator it(folder(), ec), end; !ec && it != end; it.increment(ec))
            if (it->path().filename().string().starts_with("auth_token.json.tmp")) return true;
        return false;
    };
    std::thread letting_go([&] {
        coretest::eventually([&] { return done || save_under_way(); }, 30s, 1ms);
        if (!done) std::this_thread::sleep_for(100ms);
        reader.reset();
    });
    auto saved = save_auth_at({"new", "n", 7200}, kNow);
    done = true;
    letting_go.join();
    ASSERT_TRUE(saved) << saved.error().display();
    auto r = load_auth_at(kNow);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->token, "new");
}

TEST_F(ServicesLoginFile, ALoginFolderThatIsAFileMeansNoLogin) {
    test_support::write_text(folder(), "not a folder");
    auto r = load_auth_at(kNow);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "配置错误: 未找到登录信息");
    EXPECT_TRUE(clear_auth());
    EXPECT_FALSE(save_auth_at({"t", "n", 7200}, kNow));
    EXPECT_EQ(test_support::read_text(folder()), "not a folder");
}

#if defined(_WIN32)
// The key file, FIFOs, sparse files, file modes, a forked child without the permission override and
// read-only mounts are this system's own; on Windows the token is sealed by the system's data protection
// (no key file), and the lock and expiry tests above run there.
TEST_F(ServicesLoginFile, ADamagedKeyIsReplacedAndItsLoginsReadAsNone) {
    GTEST_SKIP() << "no key file on Windows: the token is sealed by the system's data protection";
}
TEST_F(ServicesLoginFile, LeftoversOddFilesAndUnreadableKeysNeverStopTheLogin) {
    GTEST_SKIP() << "POSIX only: FIFOs, file modes, capabilities and forked children (and the key file)";
}
TEST_F(ServicesLoginFile, AReadOnlyHomeKeepsItsLogin) {
    GTEST_SKIP() << "POSIX only: a read-only mount or an immutable folder seen by a forked child";
}
#else
TEST_F(ServicesLoginFile, ADamagedKeyIsReplacedAndItsLoginsReadAsNone) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> damage;
    };
    const Case cases[] = {
        {"wrong size", [](const std::string& k) { test_support::write_text(k, "short"); }},
        {"empty", [](const std::string& k) { test_support::write_text(k, ""); }},
        {"a folder",
         [](const std::string& k) {
             std::filesystem::remove(k);
             std::filesystem::create_directory(k);
         }},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(dir_.path() + "/.local");
        std::filesystem::remove_all(folder());
        ASSERT_TRUE(save_auth_at({"sealed-under-old-key", "n", 7200}, kNow)) << c.name;
        c.damage(key());
        auto r = load_auth_at(kNow);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().display(), "配置错误: 未找到登录信息") << c.name;
        EXPECT_TRUE(std::filesystem::exists(key() + ".bad")) << c.name;
        // A fresh key (0600, 32 bytes) and logins work again.
        ASSERT_TRUE(save_auth_at({"new", "n", 7200}, kNow)) << c.name;
        struct stat st {};
        ASSERT_EQ(::stat(key().c_str(), &st), 0) << c.name;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
        EXPECT_EQ(st.st_size, 32) << c.name;
        auto ok = load_auth_at(kNow);
        ASSERT_TRUE(ok) << c.name << ": " << ok.error().display();
        EXPECT_EQ(ok->token, "new");
    }
    // Damaged before the first save: the save replaces it.
    test_support::write_text(key(), "xx");
    ASSERT_TRUE(save_auth_at({"after", "n", 7200}, kNow));
    EXPECT_EQ(load_auth_at(kNow)->token, "after");
}

namespace {

// The answers of the operations as one text each.
std::string save_text(const std::string& token) {
    auto r = save_auth_at({token, "n", 7200}, kNow);
    return r ? "saved" : r.error().display();
}
std::string load_text(std::int64_t now = kNow) {
    auto r = load_auth_at(now);
    return r ? "token " + r->token : r.error().display();
}
std::string clear_text() {
    auto r = clear_auth();
    return r ? "cleared" : r.error().display();
}

// Answers in the order given (the elements of a braced list are evaluated in order), separated by " | ".
std::string join(std::initializer_list<std::string> answers) {
    std::string out;
    for (const auto& a : answers) out += (out.empty() ? "" : " | ") + a;
    return out;
}

// The names in a folder, sorted, separated by blanks.
std::string entries(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : " ") + n;
    return out;
}

// A sparse file of 1 TiB: nothing may read it whole.
void make_huge(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
        (void)!::ftruncate(fd, off_t{1} << 40);
        ::close(fd);
    }
}

// In a child: file permissions now apply to this process even when it runs as root.
void lose_permission_override() {
    __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct d[2]{};
    if (::syscall(SYS_capget, &h, d) != 0) return;
    d[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    ::syscall(SYS_capset, &h, d);
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
        s.replace(pos, from.size(), to);
    return s;
}

}  // namespace

TEST_F(ServicesLoginFile, LeftoversOddFilesAndUnreadableKeysNeverStopTheLogin) {
    struct Row {
        const char* name;
        std::function<std::string()> run;  // in a child: sets the scene, then the operations
        std::string want;                  // {file} stands for the login file's path
        std::function<void()> check;       // afterwards, in this process
    };
    const std::vector<Row> rows = {
        {"a key temp file left under this very process id (a container's PID 1)",
         [&] {
             platform::make_private_dir(key_dir());
             test_support::write_text(key() + ".tmp." + std::to_string(::getpid()), "stale");
             return join({save_text("new"), load_text()});
         },
         "saved | token new", [&] { EXPECT_EQ(entries(key_dir()), "token.key"); }},
        {"temp files of killed saves, beside files that only look alike",
         [&] {
             const std::string saved = save_text("t");
             const std::string sealed = test_support::read_text(file());
             for (const char* leftover :
                  {"auth_token.json.tmp-0123456789abcdef", "auth_token.json.tmp-fedcba9876543210"})
                 test_support::write_text(folder() + "/" + leftover, sealed);
             test_support::write_text(key() + ".tmp-00000000deadbeef", std::string(32, 'k'));
             test_support::write_text(key() + ".tmp.4242", std::string(32, 'k'));
             for (const char* other : {"auth_token.json.tmp-0123", "auth_token.json.tmp-0123456789ABCDEF",
                                       "notes.tmp-0123456789abcdef", "auth_token.json.bak"})
                 test_support::write_text(folder() + "/" + other, "keep");
             std::filesystem::create_directory(folder() + "/auth_token.json.tmp-aaaaaaaaaaaaaaaa");
             return join({saved, load_text()});
         },
         "saved | token t",
         [&] {
             EXPECT_EQ(entries(folder()),
                       "auth_token.json auth_token.json.bak auth_token.json.tmp-0123 "
                       "auth_token.json.tmp-0123456789ABCDEF auth_token.json.tmp-aaaaaaaaaaaaaaaa "
                       "auth_token.lock notes.tmp-0123456789abcdef");
             EXPECT_EQ(entries(key_dir()), "token.key");
         }},
        {"a key this process may not read",
         [&] {
             const std::string saved = save_text("t");
             ::chmod(key().c_str(), 0);
             lose_permission_override();
             return join({saved, load_text(), save_text("u")});
         },
         "saved | IO 错误: Permission denied (os error 13) | IO 错误: Permission denied (os error 13)",
         [&] {
             EXPECT_EQ(entries(key_dir()), "token.key");
             EXPECT_EQ(load_text(), "token t");  // the key is the one the login was sealed under
         }},
        {"a second damaged key keeps the first one's copy",
         [&] {
             const std::string saved = save_text("t1");
             test_support::write_text(key(), "first damage");
             const std::string first = join({saved, load_text(), save_text("t2")});
             test_support::write_text(key(), "second damage");
             return join({first, load_text(), save_text("t3"), load_text()});
         },
         "saved | 配置错误: 未找到登录信息 | saved | 配置错误: 未找到登录信息 | saved | token t3",
         [&] {
             EXPECT_EQ(test_support::read_text(key() + ".bad"), "first damage");
             EXPECT_EQ(test_support::read_text(key() + ".bad.1"), "second damage");
         }},
        {"a FIFO at the login file",
         [&] {
             (void)get_token_file();
             ::mkfifo(file().c_str(), 0600);
             return join({load_text(), save_text("new"), load_text()});
         },
         "IO 错误: 登录文件不是普通文件: {file} | saved | token new", [] {}},
        {"a FIFO at the key",
         [&] {
             const std::string saved = save_text("t");
             std::filesystem::remove(key());
             ::mkfifo(key().c_str(), 0600);
             return join({saved, load_text(), save_text("new"), load_text()});
         },
         "saved | 配置错误: 未找到登录信息 | saved | token new",
         [&] { EXPECT_TRUE(std::filesystem::is_fifo(key() + ".bad")); }},
        {"a huge login file",
         [&] {
             (void)get_token_file();
             make_huge(file());
             return join({load_text(), save_text("new"), load_text()});
         },
         "IO 错误: 登录文件过大: {file} | saved | token new", [] {}},
        {"a huge key",
         [&] {
             const std::string saved = save_text("t");
             make_huge(key());
             return join({saved, load_text(), save_text("new"), load_text()});
         },
         "saved | 配置错误: 未找到登录信息 | saved | token new",
         [&] {
             EXPECT_EQ(std::filesystem::file_size(key() + ".bad"), std::uintmax_t{1} << 40);
             EXPECT_EQ(std::filesystem::file_size(key()), 32u);
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        clean_home();
        EXPECT_EQ(logintest::run_in_child(row.run), replace_all(row.want, "{file}", file()));
        row.check();
    }
}

namespace {
std::string g_lock_probe;
// Run by load_auth while it holds the lock: can another descriptor take the lock file now?
void probe_lock() {
    int fd = ::open((std::getenv("HOME") + std::string("/.orvanel/auth_token.lock")).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        g_lock_probe = "no lock file";
        return;
    }
    g_lock_probe = ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? "lock free" : "lock held";
    ::close(fd);
}
}  // namespace

TEST_F(ServicesLoginFile, AReadOnlyHomeKeepsItsLogin) {
    enum class How { ReadOnlyMount, ImmutableFolder };
    struct Row {
        const char* name;
        How how;
        bool lock_file;
        std::string save_error, clear_error, lock_probe;
    };
    const std::string erofs = "IO 错误: Read-only file system (os error 30)";
    const std::vector<Row> rows = {
        {"read-only home, lock file there", How::ReadOnlyMount, true, erofs, erofs, "lock held"},
        {"read-only home, no lock file", How::ReadOnlyMount, false, erofs, erofs, "no lock file"},
        {"immutable login folder, no lock file", How::ImmutableFolder, false, "IO 错误: Operation not permitted",
         "IO 错误: Operation not permitted (os error 1)", "no lock file"},
    };
    std::vector<std::string> unavailable;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        clean_home();
        ASSERT_EQ(save_text("tok-ro"), "saved");
        if (!row.lock_file) std::filesystem::remove(folder() + "/auth_token.lock");
        const auto before = logintest::snapshot(dir_.path());
        std::optional<logintest::ImmutableFolder> immutable;
        if (row.how == How::ImmutableFolder) {
            immutable.emplace(folder());
            if (!immutable->error().empty()) {
                unavailable.push_back(std::string(row.name) + ": " + immutable->error());
                continue;
            }
        }
        const std::string got = logintest::run_in_child([&]() -> std::string {
            if (row.how == How::ReadOnlyMount) {
                if (auto why = logintest::make_read_only_view(dir_.path()); !why.empty()) return "unavailable: " + why;
            }
            const std::string out = join({load_text(), save_text("new"), clear_text(), load_text()});
            // An expired login: judged so, its deletion fails quietly; the lock is held meanwhile.
            set_before_expiry_delete_for_testing(probe_lock);
            const std::string expired = load_text(kNow + 7200);
            return join({out, expired + " (" + g_lock_probe + ")"});
        });
        immutable.reset();
        if (got.rfind("unavailable: ", 0) == 0) {
            unavailable.push_back(std::string(row.name) + ": " + got);
            continue;
        }
        EXPECT_EQ(got, "token tok-ro | " + row.save_error + " | " + row.clear_error +
                           " | token tok-ro | 配置错误: 登录已过期，请重新登录 (" + row.lock_probe + ")");
        EXPECT_EQ(logintest::snapshot(dir_.path()), before);
    }
    if (unavailable.size() == rows.size()) GTEST_SKIP() << "no way to make a folder read-only here";
    for (const auto& u : unavailable) std::cout << "[ note ] row not run: " << u << "\n";
}
#endif
