// SKU lookup: strict answer reading, the form request, the cache on a steady clock, and the service
// stand-in for the real HTTP path.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "devices_test_support.hpp"
#include "sku/sku.hpp"

using namespace devprobe::sku;
using namespace std::chrono_literals;

namespace {
// A complete successful answer: code 0 and one row under data; the "extra" key is one the decoder
// does not read, so decoding it shows that unknown keys are tolerated.
const char* kRow = R"({"code":0,"msg":"ok","data":{"row":{"id":"1","if_del":0,"sku_id":"S1","sku_code":"MLPF3 CH/A",
  "color_en":"Blue","color_cn":"蓝色","storage":"128GB","a_number":"A2634","product_name":"iPhone 13","extra":[1,2]}}})";
}

// decode_answer returns nothing for text it cannot read or for fields of the wrong JSON type. It
// returns an answer without data when data is null or missing, or when code is nonzero.
TEST(Sku, AnswerReadingIsStrict) {
    auto a = decode_answer(kRow);
    ASSERT_TRUE(a);
    ASSERT_TRUE(a->data);
    EXPECT_EQ(a->data->ColorCN, "蓝色");
    EXPECT_EQ(a->data->SKU, "MLPF3 CH/A");
    // The body carries no sources, yet the decoded entry reports {"API"}, so decode_answer fills
    // it in itself.
    EXPECT_EQ(a->data->Sources, std::vector<std::string>{"API"});

    // readable means decode_answer returned a value; has_data means that value carries an entry.
    // An empty data object still counts as an entry.
    struct Case {
        const char* body;
        bool readable;
        bool has_data;
    } cases[] = {
        {R"({"code":0,"data":null})", true, false},
        {R"({"code":0})", true, false},
        {R"({"code":0,"data":{}})", true, true},  // empty entry
        {R"({"code":1,"msg":"refused"})", true, false},
        {R"({"code":0,"data":{"row":{"if_del":"0"}}})", false, false},  // if_del as text
        {R"({"code":0,"data":{"row":{"if_del":1.5}}})", false, false},
        {R"({"code":0,"data":{"row":{"if_del":9223372036854775808}}})", false, false},  // beyond 64 bits
        {R"({"code":"0"})", false, false},
        {R"({"code":0,"data":{"row":{"color_cn":5}}})", false, false},
        {R"({"code":0,"data":[]})", false, false},
        {"<html><body>502 Bad Gateway</body></html>", false, false},
        {"", false, false},
        {"[1]", false, false},
    };
    for (const auto& c : cases) {
        auto r = decode_answer(c.body);
        EXPECT_EQ(r.has_value(), c.readable) << c.body;
        if (r) {
            EXPECT_EQ(r->data.has_value(), c.has_data) << c.body;
        }
    }
    // A truncated body nested 200 levels deep must still come back unreadable.
    std::string deep(200, '[');
    EXPECT_FALSE(decode_answer(R"({"code":0,"x":)" + deep));
}

// Spaces become '+', while '/', '&', '=' and '+' become percent escapes, so "t&k=1+" is written as
// "t%26k%3D1%2B". Pairs are joined by '&' in the order given.
TEST(Sku, FormBodyEncoding) {
    EXPECT_EQ(form_encode({{"sku_code", "MLPF3 CH/A"}, {"token", "t&k=1+"}}),
              "sku_code=MLPF3+CH%2FA&token=t%26k%3D1%2B");
}

TEST(Sku, CacheKeepsSuccessesForFiveMinutesOnTheSteadyClock) {
    // The cache reads time only through this shared time point, so the test moves the clock by
    // writing *now.
    auto now = std::make_shared<SteadyClock::time_point>(SteadyClock::time_point{} + 1000s);
    auto cache = std::make_shared<Cache>(300s, [now] { return *now; });
    int posts = 0;
    std::string answer = kRow;
    Lookup::Options o;
    o.cache = cache;
    o.endpoint = [] { return std::string("http://127.0.0.1:9/wexlo/api/lurmo/desktop/QuerySku"); };
    // The lambda counts every request and returns `answer` by reference, so later changes to
    // `answer` change what the next request receives.
    o.post = [&](const std::string&, const std::string&, std::chrono::milliseconds) {
        ++posts;
        return HttpResult{true, "", 200, answer};
    };
    Lookup l(o);
    // With an empty token the lookup fails before any request is made, so posts stays 0.
    EXPECT_FALSE(l.GetSKUInfoWithToken("MLPF3 CH/A", ""));  // no token: no request, no cache access
    EXPECT_EQ(posts, 0);
    EXPECT_TRUE(l.GetSKUInfoWithToken("MLPF3 CH/A", "t1"));
    *now += 299s;
    // 299 s after the first request, t1's entry is still fresh, so no second request is made.
    EXPECT_TRUE(l.GetSKUInfoWithToken("MLPF3 CH/A", "t1"));
    EXPECT_EQ(posts, 1);
    // The cache key includes the token, so t2 misses even though the SKU code is the same.
    EXPECT_TRUE(l.GetSKUInfoWithToken("MLPF3 CH/A", "t2"));  // another token: another key
    EXPECT_EQ(posts, 2);
    *now += 2s;  // past 300 s for t1
    // t1's entry is now 301 s old, past the 300 s lifetime, so this lookup requests again: posts
    // goes from 2 to 3.
    EXPECT_TRUE(l.GetSKUInfoWithToken("MLPF3 CH/A", "t1"));
    EXPECT_EQ(posts, 3);

    // Failures are not cached: each lookup asks again.
    answer = R"({"code":1,"msg":"no"})";
    EXPECT_FALSE(l.GetSKUInfoWithToken("OTHER", "t1"));
    EXPECT_FALSE(l.GetSKUInfoWithToken("OTHER", "t1"));
    // Two failing lookups for "OTHER" both reach the server: 3 + 2 = 5.
    EXPECT_EQ(posts, 5);
}

// The fixture skips every test when the process did not start. Each lookup() is a fresh Lookup
// whose options differ from the defaults only in the endpoint.
class SkuStandIn : public ::testing::Test {
protected:
    void SetUp() override {
        if (!standin.ok()) GTEST_SKIP() << "stand-in did not start";
    }
    Lookup lookup() const {
        Lookup::Options o;
        std::string base = standin.base();
        o.endpoint = [base] { return base + "/wexlo/api/lurmo/desktop/QuerySku"; };
        return Lookup(o);
    }
    nlohmann::json sku_posts() const {
        // The log is parsed without exceptions; anything that is not an array gives an empty list.
        auto log = nlohmann::json::parse(standin.log(), nullptr, false);
        nlohmann::json posts = nlohmann::json::array();
        if (log.is_array())
            for (auto& e : log)
                if (e.value("path", "") == "/wexlo/api/lurmo/desktop/QuerySku") posts.push_back(e);
        return posts;
    }
    devprobe::testsupport::StandIn standin;
};

TEST_F(SkuStandIn, OnePostWithTheFormBody) {
    // nlohmann::json(kRow).dump() turns the answer into a JSON string literal, so the server
    // replies with kRow verbatim as its body.
    ASSERT_TRUE(standin.script_sku(std::string("[{\"body\":") + nlohmann::json(kRow).dump() + "}]"));
    auto e = lookup().GetSKUInfoWithToken("MLPF3 CH/A", "tok-123");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->ANumber, "A2634");
    auto posts = sku_posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0]["method"], "POST");
    EXPECT_EQ(posts[0]["body"], "sku_code=MLPF3+CH%2FA&token=tok-123");
    EXPECT_EQ(posts[0]["headers"]["content-type"], "application/x-www-form-urlencoded");
}

TEST_F(SkuStandIn, EveryFaultEndsInNothingFound) {
    const char* faults[] = {
        R"({"json":{"code":1,"msg":"token invalid","data":null}})",
        R"({"json":{"code":0,"msg":"ok","data":null}})",
        R"({"json":{"code":0,"data":{"row":{"if_del":"0"}}}})",
        R"({"body":"<html>oops</html>","headers":{"Content-Type":"text/html"}})",
        R"({"redirect_to":"/elsewhere"})",
    };
    // slowest is the longest of the faults that were answered at once; it is the baseline for the
    // delayed case below.
    std::chrono::steady_clock::duration slowest{0};  // the slowest lookup answered at once: the floor
    for (const char* f : faults) {
        ASSERT_TRUE(standin.script_sku(std::string("[") + f + "]"));
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_FALSE(lookup().GetSKUInfoWithToken("M1", "tok")) << f;
        slowest = std::max(slowest, std::chrono::steady_clock::now() - t0);
    }
    // Slower than the one-second limit: cut at about 1 s past the floor, not waiting for the answer (2 min).
    ASSERT_TRUE(standin.script_sku(R"([{"json":{"code":0,"data":{}},"delay_before_headers_ms":120000}])"));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(lookup().GetSKUInfoWithToken("M1", "tok"));
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, slowest + 10s);
    // The redirect was not followed.
    for (auto& p : sku_posts()) EXPECT_NE(p.value("path", ""), "/elsewhere");
    // A status of 500 with a good body is used.
    ASSERT_TRUE(standin.script_sku(std::string("[{\"status\":500,\"body\":") + nlohmann::json(kRow).dump() + "}]"));
    // A status of 500 does not make the lookup fail when the body decodes.
    EXPECT_TRUE(lookup().GetSKUInfoWithToken("M2", "tok"));
}
