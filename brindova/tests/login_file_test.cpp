// The login file across processes: one lock held across instances (never stuck on a dead holder), an
// expiry deletion that removes only the file it judged, a damaged key replaced, a blocked login folder.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "services/storage.hpp"
#include "support/core_test_support.hpp"

using namespace brindova;
using namespace std::chrono_literals;

namespace {

// A fixed time in seconds handed to save_auth_at and load_auth_at, so expiry is decided without
// the real clock. A 60-second login saved at kNow-3600 has already expired at kNow.
constexpr std::int64_t kNow = 1760000000;

class CoreLoginFile : public ::testing::Test {
protected:
    // Pointing HOME at the temporary folder and unsetting XDG_DATA_HOME puts both the login folder
    // and the key path used below inside it.
    void SetUp() override {
        ::setenv("HOME", dir_.path().c_str(), 1);
        ::unsetenv("XDG_DATA_HOME");
    }
    std::string folder() const { return dir_.path() + "/.orvanel"; }
    std::string file() const { return folder() + "/auth_token.json"; }
    std::string key() const { return dir_.path() + "/.local/share/brindova/token.key"; }
    // A child process that takes the login lock file, tells the parent, runs `then` and exits.
    template <class F>
    pid_t child_holding_lock(F then) {
        int p[2];
        EXPECT_EQ(::pipe(p), 0);
        pid_t pid = ::fork();
        if (pid == 0) {
            int fd = ::open((folder() + "/auth_token.lock").c_str(), O_RDWR | O_CREAT, 0600);
            if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(2);
            (void)!::write(p[1], "x", 1);
            then();
            ::_exit(0);
        }
        ::close(p[1]);
        char c;
        EXPECT_EQ(::read(p[0], &c, 1), 1);
        ::close(p[0]);
        return pid;
    }
    coretest::TempDir dir_;
};

// replace_with_fresh takes no arguments, so the text it writes is handed to it through this
// global.
std::string g_fresh_text;
void replace_with_fresh() {
    // Another writer puts a new file in place (a new file renamed over the old one).
    platform::write_file_atomic(std::getenv("HOME") + std::string("/.orvanel/auth_token.json"), g_fresh_text, 0600);
}

}  // namespace

// First a fresh login is saved to capture its file text. Then the expired one is written back, and
// the child puts the fresh text in place after 400 ms. A load at kNow+1 has to wait for the lock
// and then find "fresh" rather than judge the old login expired.
TEST_F(CoreLoginFile, AnotherInstancesLockIsWaitedFor) {
    ASSERT_TRUE(save_auth_at({"old", "n", 60}, kNow - 3600));  // expired at kNow
    ASSERT_TRUE(save_auth_at({"fresh", "n", 7200}, kNow));
    const std::string fresh = coretest::read_file(file());
    ASSERT_TRUE(save_auth_at({"old", "n", 60}, kNow - 3600));
    // Another instance holds the lock, saves a fresh login a moment later, then lets go.
    pid_t pid = child_holding_lock([&] {
        ::usleep(400 * 1000);
        platform::write_file_atomic(file(), fresh, 0600);
    });
    auto r = load_auth_at(kNow + 1);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->token, "fresh");
    int st = 0;
    ::waitpid(pid, &st, 0);
    // Exit status 0 shows the child both got the lock and wrote the file.
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

TEST_F(CoreLoginFile, AKilledHolderDoesNotBlock) {
    ASSERT_TRUE(save_auth_at({"t", "n", 7200}, kNow));
    // The child pauses forever holding the flock. Killing it closes its descriptor, and the kernel
    // releases the lock with it. The save, load and clear that follow must all finish within 5
    // seconds.
    pid_t pid = child_holding_lock([] { ::pause(); });
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(save_auth_at({"t2", "n", 7200}, kNow));
    ASSERT_TRUE(load_auth_at(kNow));
    ASSERT_TRUE(clear_auth());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(CoreLoginFile, ExpiryDeletesOnlyTheFileItJudged) {
    ASSERT_TRUE(save_auth_at({"fresh", "n", 7200}, kNow));
    g_fresh_text = coretest::read_file(file());
    ASSERT_TRUE(save_auth_at({"old", "n", 60}, kNow - 3600));
    // The hook runs after load has judged the file expired and before it deletes it, and it swaps
    // in a fresh file. The load still reports expiry, but the fresh file must survive, which the
    // second load confirms.
    set_before_expiry_delete_for_testing(replace_with_fresh);
    auto r = load_auth_at(kNow + 1);
    set_before_expiry_delete_for_testing(nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "配置错误: 登录已过期，请重新登录");
    auto again = load_auth_at(kNow + 1);
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(again->token, "fresh");
}

// Each case breaks the key a different way. The login sealed under the old key then reads as "no
// login", the broken key is kept beside it as ".bad", and the next save creates a new key.
TEST_F(CoreLoginFile, ADamagedKeyIsReplacedAndItsLoginsReadAsNone) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> damage;
    };
    const Case cases[] = {
        {"wrong size", [](const std::string& k) { coretest::write_file(k, "short"); }},
        {"empty", [](const std::string& k) { coretest::write_file(k, ""); }},
        {"a folder", [](const std::string& k) { std::filesystem::remove(k); std::filesystem::create_directory(k); }},
    };
    for (const auto& c : cases) {
        // Removing both folders gives each case no key and no login to begin with, so the save
        // that follows creates a fresh key.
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
    coretest::write_file(key(), "xx");
    ASSERT_TRUE(save_auth_at({"after", "n", 7200}, kNow));
    EXPECT_EQ(load_auth_at(kNow)->token, "after");
}

TEST_F(CoreLoginFile, ALoginFolderThatIsAFileMeansNoLogin) {
    // The login folder path is a regular file. Load reports no login and clear_auth still
    // succeeds, but the save fails and the file's content is left as it was.
    coretest::write_file(folder(), "not a folder");
    auto r = load_auth_at(kNow);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "配置错误: 未找到登录信息");
    EXPECT_TRUE(clear_auth());
    EXPECT_FALSE(save_auth_at({"t", "n", 7200}, kNow));
    EXPECT_EQ(coretest::read_file(folder()), "not a folder");
}
