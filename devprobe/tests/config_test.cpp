#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "config/config.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "test_os.hpp"

using devprobe::config::Config;
namespace fs = std::filesystem;

namespace {
class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = devprobe::testos::make_temp_dir("devprobe-config");
        ASSERT_FALSE(home_.empty());
    }
    void TearDown() override { fs::remove_all(home_); }
    std::string dir() const { return platform::join(home_, ".devprobe"); }
    std::string file() const { return platform::join(dir(), "devprobe.json"); }
    static unsigned mode_of(const std::string& path) {
        auto info = platform::file_info(path);
        return info ? info->permissions & 0777 : 0;
    }
    void write(const std::string& text) {
        fs::create_directories(dir());
        std::ofstream(file(), std::ios::binary) << text;
    }
    std::string read() {
        auto r = platform::read_file(file());
        return r.value_or("<missing>");
    }
    std::string home_;
};
}  // namespace

TEST_F(ConfigTest, FirstReadCreatesPrivateFolderButNoFile) {
    Config c(home_);
    EXPECT_TRUE(c.load().has_value());
    EXPECT_EQ(c.GetConfigPath(), file());
    EXPECT_TRUE(fs::is_directory(dir()));
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_EQ(mode_of(dir()), 0700u);
    EXPECT_EQ(c.default_token(), "");
    EXPECT_EQ(c.GetAPIHost(), devprobe::config::DefaultAPIHost());
    EXPECT_EQ(c.GetAPIEndpoint(), std::string(DEVPROBE_DEFAULT_API_HOST) + "/wexlo/api/lurmo/desktop/QuerySku");
}

TEST_F(ConfigTest, SaveWritesExactBytesPrivately) {
    Config c(home_);
    ASSERT_TRUE(c.SetDefaultToken("a<b>&c").has_value());
    EXPECT_EQ(read(), "{\n  \"default_token\": \"a\\u003cb\\u003e\\u0026c\",\n  \"api_host\": \"\"\n}");
    EXPECT_EQ(mode_of(file()), 0600u);
    // Reads back unchanged in a fresh record.
    Config d(home_);
    EXPECT_EQ(d.GetDefaultToken(), "a<b>&c");
}

TEST_F(ConfigTest, ReadingIsForgiving) {
    struct Case {
        const char* name;
        std::string text;
        bool ok;
        std::string token, host;
    };
    const std::vector<Case> cases = {
        {"only host", R"({"api_host":"x"})", true, "", "x"},
        {"key case", R"({"DEFAULT_TOKEN":"T","Api_Host":"h"})", true, "T", "h"},
        {"unknown keys", R"({"other":1,"default_token":"t"})", true, "t", ""},
        {"null value", R"({"default_token":null,"api_host":"h"})", true, "", "h"},
        {"wrong type keeps others", R"({"default_token":5,"api_host":"h"})", false, "", "h"},
        {"not json", "hello", false, "", ""},
        {"trailing text", R"({"default_token":"t"} x)", false, "", ""},
        {"array", R"(["x"])", false, "", ""},
        {"json null", "null", true, "", ""},
        {"invalid utf8", "{\"default_token\":\"a\xff\"}", true, "a\xEF\xBF\xBD", ""},
        {"byte-order mark", "\xEF\xBB\xBF{\"default_token\":\"t\"}", false, "", ""},
        {"NUL after the value", std::string("{\"default_token\":\"t\"}\0x", 23), false, "", ""},
        {"deeper than 128 levels",
         "{\"default_token\":\"t\",\"x\":" + std::string(128, '[') + std::string(128, ']') + "}", false, "", ""},
    };
    for (const auto& c : cases) {
        write(c.text);
        Config cfg(home_);
        auto r = cfg.load();
        EXPECT_EQ(r.has_value(), c.ok) << c.name;
        if (!r) {
            EXPECT_EQ(r.error().text().rfind("解析配置文件失败: ", 0), 0u) << c.name << ": " << r.error().text();
        }
        EXPECT_EQ(cfg.default_token(), c.token) << c.name;
        EXPECT_EQ(cfg.api_host(), c.host) << c.name;
        // The getters never fail.
        EXPECT_EQ(cfg.GetAPIHost(), c.host.empty() ? std::string(devprobe::config::DefaultAPIHost()) : c.host)
            << c.name;
    }
}

TEST_F(ConfigTest, FileRemovedLaterEmptiesTokenKeepsHost) {
    write(R"({"default_token":"t","api_host":"h/"})");
    Config c(home_);
    EXPECT_EQ(c.GetDefaultToken(), "t");
    EXPECT_EQ(c.GetAPIEndpoint(), "h//wexlo/api/lurmo/desktop/QuerySku");
    fs::remove(file());
    EXPECT_EQ(c.GetDefaultToken(), "");
    EXPECT_EQ(c.GetAPIHost(), "h/");
}

TEST_F(ConfigTest, NoHomeUsesBareName) {
    Config c(std::nullopt);
    EXPECT_EQ(c.GetConfigPath(), "devprobe.json");
}

TEST_F(ConfigTest, SaveFailureIsReported) {
    Config c(home_);
    ASSERT_TRUE(c.load().has_value());
    fs::remove_all(dir());
    std::ofstream(dir()) << "a file where the folder was";
    auto r = c.SetAPIHost("h");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text().rfind("写入配置文件失败: ", 0), 0u) << r.error().text();
}
