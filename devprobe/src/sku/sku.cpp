/*
 * Looks up an SKU entry for a model number and token over HTTP: the pair is form-encoded, posted
 * with a bounded answer size, and the JSON answer is checked field by field into an SKUEntry.
 * Lookup ties these together behind a per-key cache with an expiry, and its options let the cache,
 * the endpoint and the post function be replaced, with defaults for any left out. Only an answer
 * with code 0 and data is cached, so failures and refusals are asked again at the next call.
 * default_lookup is the process-wide instance that GetSKUInfoWithToken and default_sku_lookup go
 * through.
 */
#include "sku/sku.hpp"

#include <limits>
#include <mutex>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "logger/logger.hpp"
#include "platform/http.hpp"
#include "types/json_reader.hpp"

namespace devprobe::sku {

std::string describe(const SKUEntry& e) {
    std::string s = "{SKUID:" + e.SKUID + " SKU:" + e.SKU + " Product:" + e.Product + " ColorEN:" + e.ColorEN +
                    " ColorCN:" + e.ColorCN + " Storage:" + e.Storage + " ANumber:" + e.ANumber + " Sources:[";
    // Sources are joined by single spaces, e.g. {"API", "x"} gives [API x]; no sources give [].
    for (std::size_t i = 0; i < e.Sources.size(); ++i) s += (i ? " " : "") + e.Sources[i];
    return s + "]}";
}

// ---------------------------------------------------------------------------------------------------
// Cache

Cache::Cache(std::chrono::seconds ttl, std::function<SteadyClock::time_point()> now)
    : ttl_(ttl), now_(std::move(now)) {}

// A clock given to the constructor replaces the steady clock for both reading and setting
// expiries.
SteadyClock::time_point Cache::now() const { return now_ ? now_() : SteadyClock::now(); }

std::optional<SKUEntry> Cache::get(const std::string& key) const {
    auto t = now();
    std::shared_lock lk(mu_);
    auto it = items_.find(key);
    // The comparison is strict, so an entry is still served at exactly its expiry instant; expired
    // entries are not erased here and still count in size().
    if (it == items_.end() || t > it->second.expire) return std::nullopt;
    return *it->second.entry;
}

void Cache::set(const std::string& key, const SKUEntry& entry) {
    auto t = now();
    std::unique_lock lk(mu_);
    // Setting a key again replaces its entry and restarts its expiry from now.
    items_[key] = Item{std::make_shared<const SKUEntry>(entry), t + ttl_};
}

std::size_t Cache::size() const {
    std::shared_lock lk(mu_);
    return items_.size();
}

// ---------------------------------------------------------------------------------------------------
// Answer reading

namespace {

using json = devprobe::json::Value;

// A whole-number literal (no fraction, no exponent) that fits a 64-bit signed integer.
bool is_integer(const json& v) {
    // An unsigned literal counts only up to the largest long long, e.g. 9223372036854775807 passes
    // and 9223372036854775808 fails.
    if (v.is_number_unsigned())
        return v.get<unsigned long long>() <= static_cast<unsigned long long>(std::numeric_limits<long long>::max());
    return v.is_number_integer();
}

// Reads an optional text field; null leaves it empty. False on a wrong type.
bool read_text(const json& obj, const char* key, std::string& out) {
    auto it = obj.find(key);
    // A missing key and a null value both leave out as it was and succeed.
    if (it == obj.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

}  // namespace

std::optional<Answer> decode_answer(std::string_view body, std::string* why) {
    auto fail = [&](std::string w) -> std::optional<Answer> {
        if (why) *why = std::move(w);
        return std::nullopt;
    };
    // The whole body, bounded in depth and size before anything is built.
    auto read = devprobe::json::read(body);
    if (!read) {
        using Kind = devprobe::json::ReadError::Kind;
        return fail(read.error().kind == Kind::TooDeep ? "nesting too deep" : "invalid JSON");
    }
    const json& doc = *read;
    Answer a;
    if (doc.is_null()) return a;  // a bare null decodes to nothing
    if (!doc.is_object()) return fail("answer is not an object");
    // An absent or null code keeps Answer's default; a present one must be an integer in long long
    // range.
    if (auto it = doc.find("code"); it != doc.end() && !it->is_null()) {
        if (!is_integer(*it)) return fail("code is not an integer");
        if (it->is_number_unsigned()) {
            auto u = it->get<unsigned long long>();
            if (u > static_cast<unsigned long long>(std::numeric_limits<long long>::max()))
                return fail("code out of range");
            a.code = static_cast<long long>(u);
        } else {
            a.code = it->get<long long>();
        }
    }
    if (!read_text(doc, "msg", a.msg)) return fail("msg is not a text");
    if (auto it = doc.find("data"); it != doc.end() && !it->is_null()) {
        if (!it->is_object()) return fail("data is not an object");
        SKUEntry e;
        // Sources is set before the row is read, so data without a row, e.g. {"data":{}}, still
        // yields an entry holding only Sources, which the lookup then caches.
        e.Sources = {"API"};
        if (auto r = it->find("row"); r != it->end() && !r->is_null()) {
            if (!r->is_object()) return fail("row is not an object");
            std::string id, create, update;
            // Every listed row field must be a text or null; one of any other type fails the whole
            // answer rather than just that field.
            if (!read_text(*r, "id", id) || !read_text(*r, "create_date", create) ||
                !read_text(*r, "update_date", update) || !read_text(*r, "sku_id", e.SKUID) ||
                !read_text(*r, "sku_code", e.SKU) || !read_text(*r, "color_en", e.ColorEN) ||
                !read_text(*r, "a_number", e.ANumber) || !read_text(*r, "product_name", e.Product) ||
                !read_text(*r, "color_cn", e.ColorCN) || !read_text(*r, "storage", e.Storage))
                return fail("a row field is not a text");
            if (auto d = r->find("if_del"); d != r->end() && !d->is_null()) {
                if (!is_integer(*d)) return fail("if_del is not an integer");
            }
        }
        a.data = std::move(e);
    }
    return a;
}

// Encodes a form body: letters, digits and -_.~ pass, a space becomes +, every other byte becomes
// %XX in upper-case hex; e.g. key sku_code with value "a b&c" gives sku_code=a+b%26c. Pairs keep
// their order and are joined by &.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
    static const char* hex = "0123456789ABCDEF";
    auto esc = [](const std::string& s) {
        std::string o;
        for (unsigned char c : s) {
            if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                c == '.' || c == '~') {
                o += static_cast<char>(c);
            } else if (c == ' ') {
                o += '+';
            } else {
                o += '%';
                // High nibble first: byte 0xE4 gives %E4.
                o += hex[c >> 4];
                o += hex[c & 15];
            }
        }
        return o;
    };
    std::string body;
    for (const auto& [k, v] : fields) {
        if (!body.empty()) body += '&';
        body += esc(k) + "=" + esc(v);
    }
    return body;
}

// ---------------------------------------------------------------------------------------------------
// HTTP
//
// The platform's HTTP client loads its library on the first request, not at program start: most runs of
// the tool never make one. A missing or unusable library fails the request like any other transport
// failure.

namespace {

// 4 << 20 is 4194304 bytes, the cap on the collected answer body.
constexpr std::size_t kMaxBody = 4u << 20;

struct Sink {
    std::string body;
    bool overflow = false;

    bool take(std::string_view piece) {
        // A piece that would cross the cap is dropped whole, so body never grows beyond kMaxBody.
        if (body.size() + piece.size() > kMaxBody) {
            overflow = true;
            return false;  // stops the transfer
        }
        body.append(piece);
        return true;
    }
};

}  // namespace

HttpResult post_form(const std::string& url, const std::string& body, std::chrono::milliseconds timeout) {
    HttpResult r;
    Sink sink;
    platform::http::Request req;
    req.method = "POST";
    req.url = url;
    req.headers = {"Content-Type: application/x-www-form-urlencoded"};
    req.body = body;
    req.timeout = timeout;
    // One timeout bounds both the connection and the whole request.
    req.connect_timeout = timeout;
    req.accept_encoding = "";  // accept and decode compressed answers
    req.on_body = [&sink](std::string_view piece) { return sink.take(piece); };
    auto answer = platform::http::perform(req);
    // The status is copied on every path, failures included.
    r.status = answer.status;
    // Overflow is checked before completion, so an answer cut off at the cap reports "answer too
    // large" and not the transport error of the stopped transfer.
    if (sink.overflow) {
        r.error = "answer too large";
        return r;
    }
    if (!answer.completed) {
        r.error = std::move(answer.error);
        return r;
    }
    // ok means the transfer completed within the cap; the status code plays no part.
    r.ok = true;
    r.body = std::move(sink.body);
    return r;
}

// ---------------------------------------------------------------------------------------------------
// Lookup

Lookup::Lookup() : Lookup(Options{}) {}

Lookup::Lookup(Options o) : o_(std::move(o)) {
    if (!o_.cache) o_.cache = std::make_shared<Cache>();
    // The endpoint default reads the configuration at each lookup, not once at construction.
    if (!o_.endpoint) o_.endpoint = [] { return config::GetConfig().GetAPIEndpoint(); };
    if (!o_.post) o_.post = post_form;
}

std::optional<SKUEntry> Lookup::GetSKUInfoWithToken(const std::string& model, const std::string& token) const {
    // GetSKUInfoFromAPI checks the token again, so it also stops on an empty token when called
    // directly.
    if (token.empty()) {  // no token: no lookup
        logger::Debug("未提供token，无法获取SKU信息");
        return std::nullopt;
    }
    return GetSKUInfoFromAPI(model, token);
}

// Debug lines name the model number only: the token is never written to any log line.
std::optional<SKUEntry> Lookup::GetSKUInfoFromAPI(const std::string& model, const std::string& token) const {
    if (token.empty()) {
        logger::Debug("未提供token，跳过API查询");
        return std::nullopt;
    }
    // The key holds the token, so one token's cached entry never answers another's: token t and
    // model M1 give t:M1.
    const std::string key = token + ":" + model;
    // A hit answers without reading the endpoint or posting.
    if (auto hit = o_.cache->get(key)) {
        logger::Debug("缓存命中: %s", model);
        return hit;
    }
    const std::string url = o_.endpoint();
    logger::Debug("使用API Endpoint: %s", url);
    HttpResult r = o_.post(url, form_encode({{"sku_code", model}, {"token", token}}), o_.timeout);
    if (!r.ok) {  // transport failure or time-out; the status code is not examined
        logger::Debug("API请求失败: %s", r.error);
        return std::nullopt;
    }
    std::string why;
    auto a = decode_answer(r.body, &why);
    if (!a) {
        logger::Debug("解析API响应失败: %s", why);
        return std::nullopt;
    }
    if (a->code != 0) {  // refusal: msg is only logged, never shown
        logger::Debug("API返回错误: code=%lld, msg=%s", a->code, a->msg);
        return std::nullopt;
    }
    if (!a->data) {
        logger::Debug("API返回数据为空");
        return std::nullopt;
    }
    // Only here is the cache filled, so every earlier return leaves the key uncached and the next
    // call posts again.
    o_.cache->set(key, *a->data);
    logger::Debug("缓存已设置: %s, TTL: 5m0s", model);
    logger::Debug("从API获取到SKU信息: %s", describe(*a->data));
    return a->data;
}

const Lookup& default_lookup() {
    static const Lookup* l = new Lookup();  // never destroyed: late workers may still use it
    return *l;
}

std::optional<SKUEntry> GetSKUInfoWithToken(const std::string& model, const std::string& token) {
    return default_lookup().GetSKUInfoWithToken(model, token);
}

SkuLookup default_sku_lookup() {
    // Each call goes through default_lookup, so every such callable shares its cache.
    return [](const std::string& model, const std::string& token) { return GetSKUInfoWithToken(model, token); };
}

}  // namespace devprobe::sku
