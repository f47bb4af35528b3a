#include "services/api_client.hpp"

#include <cctype>
#include <chrono>
#include <cstring>
#include <limits>

#include "build_config.hpp"
#include "json/json_text.hpp"
#include "platform/env.hpp"
#include "platform/http.hpp"
#include "platform/timefmt.hpp"
#include "platform/utf8.hpp"
#include "services/storage.hpp"

namespace brindova::api {

using json = nlohmann::json;

long http_status_of(std::string_view line) {
    auto sp = line.find(' ');
    if (sp == std::string_view::npos || line.size() < sp + 4) return 0;
    long code = 0;
    for (std::size_t i = sp + 1; i < sp + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') return 0;
        code = code * 10 + (line[i] - '0');
    }
    return code;
}

namespace {

constexpr std::size_t kMaxBody = 10u * 1024u * 1024u;  // 10 MiB
constexpr int kMaxRedirects = 4;
constexpr std::chrono::milliseconds kConnectTimeout{30'000};
// Limits beyond this are treated as this (30 days): a huge API_TIMEOUT never wraps around.
constexpr std::uint64_t kMaxTimeoutSeconds = 30ull * 24 * 3600;
constexpr std::size_t kQuoteChars = 300;

std::optional<std::string> env_text(const char* name) {
    auto v = platform::get_env(name);
    if (!v || !platform::utf8::is_valid(*v)) return std::nullopt;
    return v;
}

// One HTTP exchange's observations, filled by the header and body callbacks.
struct Exchange {
    bool is_get = false;  // the request is a GET (after a redirect): 307 and 308 are followed too
    long status = 0;
    bool head_done = false;  // the final answer's head has been read
    bool has_location = false;
    std::string location;  // the Location header's value, as sent
    bool over_limit = false;
    std::string body;
};

// 301, 302 and 303 with a Location are followed (with a GET); 307 and 308 only when the request is a GET,
// never for the POST, whose form would have to be sent again.
bool is_followed_redirect(const Exchange& ex) {
    if (!ex.has_location) return false;
    if (ex.status == 301 || ex.status == 302 || ex.status == 303) return true;
    return ex.is_get && (ex.status == 307 || ex.status == 308);
}

bool on_header(Exchange& ex, std::string_view line) {
    if (line.starts_with("HTTP/")) {
        // "HTTP/1.1 200 OK": a new status line (an interim 1xx answer may come first).
        ex.head_done = false;
        ex.has_location = false;
        ex.status = http_status_of(line);
    } else if (line == "\r\n" || line == "\n") {
        if (ex.status >= 200) ex.head_done = true;
        // A redirect that will be followed: its body is not waited for.
        if (ex.head_done && is_followed_redirect(ex)) return false;
    } else if (line.size() > 9 && (line[0] == 'L' || line[0] == 'l')) {
        if (platform::utf8::lower_ascii(line.substr(0, 9)) == "location:") {
            auto v = platform::utf8::trim_ascii(line.substr(9));
            ex.has_location = !v.empty();
            ex.location = std::string(v);
        }
    }
    return true;
}

bool on_body(Exchange& ex, std::string_view piece) {
    if (ex.status >= 400) return false;  // the body of a failed answer is not needed
    if (ex.body.size() + piece.size() > kMaxBody) {
        ex.over_limit = true;
        return false;
    }
    ex.body.append(piece);
    return true;
}

std::string request_url(const std::string& path) {
    std::string base = get_api_base_url();
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/" + path;
}

using json_text::string_end;
using json_text::value_end;

// Whether a string token's content (between its quotes) decodes to `token`: escapes such as \u006b
// count as the letters they stand for.
bool names_token(std::string_view content) {
    std::string out;
    for (std::size_t i = 0; i < content.size() && out.size() <= 5; ++i) {
        if (content[i] != '\\') {
            out += content[i];
            continue;
        }
        if (++i >= content.size()) return false;
        if (content[i] != 'u') {
            out += content[i];  // \" \\ \/ and the letter escapes: none of them stands for a letter of the key
            continue;
        }
        if (i + 4 >= content.size()) return false;
        unsigned v = 0;
        for (std::size_t k = i + 1; k <= i + 4; ++k) {
            char h = content[k];
            v <<= 4;
            if (h >= '0' && h <= '9')
                v |= static_cast<unsigned>(h - '0');
            else if (h >= 'a' && h <= 'f')
                v |= static_cast<unsigned>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F')
                v |= static_cast<unsigned>(h - 'A' + 10);
            else
                return false;
        }
        out += v < 0x80 ? static_cast<char>(v) : '\x01';
        i += 4;
    }
    return out == "token";
}

// Every value under a `token` key, whatever its kind and however the key is written, replaced by "";
// everything else kept as it stands.
std::string blank_token_values(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    auto ws = [&](std::size_t i) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
        return i;
    };
    for (std::size_t i = 0; i < s.size();) {
        if (s[i] != '"') {
            out += s[i++];
            continue;
        }
        std::size_t end = string_end(s, i);
        out.append(s.substr(i, end - i));
        bool key = end - i >= 2 && s[end - 1] == '"' && names_token(s.substr(i + 1, end - i - 2));
        i = end;
        if (!key) continue;
        std::size_t colon = ws(i);
        if (colon >= s.size() || s[colon] != ':') continue;
        std::size_t v = ws(colon + 1);
        out.append(s.substr(i, v - i));
        out += "\"\"";
        i = value_end(s, v);
    }
    return out;
}

void erase_all(std::string& s, std::string_view what) {
    if (what.empty()) return;
    for (std::size_t p = s.find(what); p != std::string::npos; p = s.find(what, p)) s.erase(p, what.size());
}

}  // namespace

std::string get_api_base_url() {
    auto env = env_text("API_ENV");
    bool prod = env && *env == "prod";
    if (prod) {
        if (auto v = env_text("API_PROD_BASE_URL")) return *v;
        return build_config::kProdBaseUrl;
    }
    if (auto v = env_text("API_DEV_BASE_URL")) return *v;
    return build_config::kDevBaseUrl;
}

std::uint64_t get_timeout() {
    auto v = env_text("API_TIMEOUT");
    if (!v) return 10;
    std::string_view s = *v;
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return 10;
    std::uint64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return 10;
        std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return 10;
        n = n * 10 + d;
    }
    return n;
}

std::string percent_encode(std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size() * 3);
    for (unsigned char c : s) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string form_body(const FormParams& params) {
    std::string out;
    bool first = true;
    for (const auto& [k, v] : params) {
        if (!first) out += '&';
        first = false;
        out += percent_encode(k);
        out += '=';
        out += percent_encode(v);
    }
    return out;
}

std::string quote_body(std::string_view body, std::string_view token) {
    std::string s = blank_token_values(body);
    // The request's own token wherever the body echoes it, as sent (form-encoded) or plain.
    if (!token.empty()) {
        std::string encoded = percent_encode(token), lower = encoded;
        for (std::size_t i = 0; i < lower.size(); ++i)
            if (lower[i] == '%' && i + 2 < lower.size())
                for (std::size_t j = i + 1; j <= i + 2; ++j)
                    lower[j] = static_cast<char>(std::tolower(static_cast<unsigned char>(lower[j])));
        for (const std::string* form : {&encoded, &lower}) erase_all(s, *form);
        erase_all(s, token);
    }
    return std::string(platform::utf8::take_code_points(s, kQuoteChars));
}

namespace {

// The form as sent: the stored token added, except for the two login operations (which have none yet).
Result<std::string> form_with_token(const std::string& path, const FormParams& params, AnswerText& answer) {
    FormParams form = params;
    if (path.find("SendSms") == std::string::npos && path.find("Verify") == std::string::npos) {
        auto token = get_token();
        if (!token) return std::unexpected(token.error());
        form["token"] = *token;
        answer.token = *token;
    }
    return form_body(form);
}

// One exchange: the form POSTed, or (after a redirect) a GET without it; what arrives goes to `ex`.
platform::http::Request exchange_request(const std::string& url, bool post, const std::string& body,
                                         std::chrono::milliseconds remaining, Exchange& ex) {
    ex = Exchange{};
    ex.is_get = !post;
    platform::http::Request req;
    req.url = url;
    req.http1_1 = true;
    req.timeout = remaining;
    req.connect_timeout = kConnectTimeout;
    req.accept_encoding = "gzip";
    req.user_agent = "brindova/1.0 libcurl";
    req.headers = {"Accept: */*", "Expect:"};
    if (post) {
        req.method = "POST";
        req.headers.push_back("Content-Type: application/x-www-form-urlencoded");
        req.body = body;
    }
    req.on_head_line = [&ex](std::string_view line) { return on_header(ex, line); };
    req.on_body = [&ex](std::string_view piece) { return on_body(ex, piece); };
    return req;
}

// What one exchange came to: the address a redirect leads to, nullopt when the answer is complete, or
// the error. `redirects` counts the redirects followed so far.
std::expected<std::optional<std::string>, AppError> judge_exchange(const Exchange& ex,
                                                                   const platform::http::Response& reply,
                                                                   const std::string& url, const std::string& first_url,
                                                                   int redirects, const AnswerText& answer) {
    const bool done = reply.completed;
    long status = reply.status;
    if (status == 0) status = ex.status;

    if (ex.head_done && status >= 400) {
        std::string text = "请求失败: " + url + ": status code " + std::to_string(status);
        if (redirects > 0) text += " (redirected from " + first_url + ")";
        return std::unexpected(AppError::http(text));
    }
    if (ex.head_done && is_followed_redirect(ex)) {
        auto next = platform::http::resolve(url, ex.location);
        if (!next) return std::unexpected(AppError::http("请求失败: " + url + ": invalid redirect location"));
        if (redirects >= kMaxRedirects)
            return std::unexpected(AppError::http("请求失败: " + url + ": too many redirects (more than " +
                                                  std::to_string(kMaxRedirects) + ")"));
        return std::optional<std::string>(*next);
    }
    if (!ex.head_done && done && ex.status >= 100 && ex.status < 200) {
        // The final answer was an interim status (101): an answer outside 200 to 299 like any other.
        return std::unexpected(AppError::api("HTTP " + std::to_string(ex.status) + ": " +
                                             quote_body(platform::utf8::sanitize(ex.body), answer.token)));
    }
    if (!ex.head_done) {
        return std::unexpected(AppError::http("请求失败: " + reply.error));
    }
    if (status < 200 || status >= 300) {
        std::string text = done ? quote_body(platform::utf8::sanitize(ex.body), answer.token) : std::string("未知错误");
        return std::unexpected(AppError::api("HTTP " + std::to_string(status) + ": " + text));
    }
    if (!done) {
        std::string reason =
            ex.over_limit ? "response body exceeds " + std::to_string(kMaxBody) + " bytes" : reply.error;
        return std::unexpected(AppError::http("读取响应失败: " + reason));
    }
    return std::optional<std::string>();
}

// The complete answer's text (kept in `answer` for error texts) read as a JSON document.
Result<json> read_answer_document(Exchange& ex, AnswerText& answer) {
    answer.body = platform::utf8::sanitize(ex.body);
    std::string().swap(ex.body);
    auto doc = json_text::read<json>(answer.body);
    if (!doc) return std::unexpected(AppError::http(answer.quoted()));
    return std::move(*doc);
}

}  // namespace

Result<json> post_form_document(const std::string& path, const FormParams& params, AnswerText& answer) {
    answer = AnswerText{};
    const std::string first_url = request_url(path);
    const auto body = form_with_token(path, params, answer);
    if (!body) return std::unexpected(body.error());

    const std::uint64_t limit_s = std::min(get_timeout(), kMaxTimeoutSeconds);
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::seconds(static_cast<std::int64_t>(limit_s));

    std::string url = first_url;
    bool post = true;
    int redirects = 0;
    Exchange ex;
    for (;;) {
        auto remaining =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (remaining.count() <= 0) {
            auto spent =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
            return std::unexpected(AppError::http("请求失败: Operation timed out after " +
                                                  std::to_string(spent.count()) + " milliseconds (limit " +
                                                  std::to_string(limit_s) + " s)"));
        }
        auto reply = platform::http::perform(exchange_request(url, post, *body, remaining, ex));
        auto end = judge_exchange(ex, reply, url, first_url, redirects, answer);
        if (!end) return std::unexpected(std::move(end.error()));
        if (!*end) break;
        ++redirects;
        url = std::move(**end);
        post = false;  // followed with a GET that carries no form
    }
    return read_answer_document(ex, answer);
}

bool is_ascii_digits(std::string_view s, std::size_t n) {
    if (s.size() != n) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

namespace {
std::string op(std::string_view name) { return std::string(kPathPrefix) + std::string(name); }

// Every operation but QueryInboundRecord: a non-zero code is a refusal carrying msg.
template <class R>
Result<R> refuse_nonzero(Result<R> r) {
    if (!r) return r;
    if (r->code != 0) return std::unexpected(AppError::api(r->msg));
    return r;
}
}  // namespace

Result<SendSmsResponse> send_sms(const std::string& mobile) {
    if (!is_ascii_digits(mobile, 11)) return std::unexpected(AppError::config("手机号格式不正确"));
    return refuse_nonzero(post_form(op("SendSms"), {{"mobile", mobile}}, read_send_sms_response));
}

Result<VerifyResponse> verify(const std::string& mobile, const std::string& code) {
    if (!is_ascii_digits(code, 4)) return std::unexpected(AppError::config("验证码格式不正确"));
    return refuse_nonzero(post_form(op("Verify"), {{"mobile", mobile}, {"code", code}}, read_verify_response));
}

Result<ReadPhoneResponse> read_phone(const ReadPhoneRequest& r) {
    FormParams p = {
        {"sku_id", r.sku_id},
        {"serial_number", r.serial_number},
        {"imei1", r.imei1},
        {"model_type", r.model_type},
        {"system_version", r.system_version},
        {"battery_health", r.battery_health},
        {"charge_count", r.charge_count},
        {"sales_model", r.sales_model},
        {"ecid", r.ecid},
        {"udid", r.udid},
        {"jailbreak_status", r.jailbreak_status},
        {"activation_status", r.activation_status},
        {"id_lock_status", r.id_lock_status},
        {"sales_region", r.sales_region},
        {"read_time", r.read_time},
    };
    return refuse_nonzero(post_form(op("ReadPhone"), p, read_read_phone_response));
}

Result<QueryInboundRecordResponse> query_inbound_record(const QueryInboundRecordRequest& r) {
    FormParams p = {
        {"keyword", r.keyword},
        {"bt", r.bt},
        {"et", r.et},
        {"page", std::to_string(r.page)},
        {"page_size", std::to_string(r.page_size)},
    };
    // Handed on whatever its code; the envelope is rebuilt leniently, straight from the parsed answer (the
    // parsed document is let go as soon as the records are read from it).
    AnswerText answer;
    auto doc = post_form_document(op("QueryInboundRecord"), p, answer);
    if (!doc) return std::unexpected(doc.error());
    json parsed = std::move(*doc);
    doc = json();
    std::string().swap(answer.body);
    QueryInboundRecordResponse out = lenient_query_inbound_record_response(parsed);
    json().swap(parsed);
    return out;
}

Result<InboundResponse> inbound(const InboundRequest& r) {
    std::string list;
    try {
        list = write_inbound_item_list(r.req_list);
    } catch (const std::exception& e) {
        return std::unexpected(AppError::json(e.what()));
    }
    return refuse_nonzero(post_form(op("Inbound"), {{"req_list", list}}, read_inbound_response));
}

Result<QueryConditionResponse> query_condition() {
    return refuse_nonzero(post_form(op("QueryCondition"), {}, read_query_condition_response));
}

Result<RemoveResponse> remove(const std::string& ids) {
    return refuse_nonzero(post_form(op("Remove"), {{"ids", ids}}, read_remove_response));
}

LoginResponse login_mock() {
    LoginResponse r;
    r.success = true;
    r.token = "mock_token_abc123";
    r.message = "登录成功";
    r.user_info = UserInfo{"12345", "admin", "管理员"};
    return r;
}

StockResponse submit_stock_mock_at(std::int64_t unix_seconds) {
    StockResponse r;
    r.success = true;
    r.message = "入库成功";
    r.stock_id = "STOCK_" + std::to_string(unix_seconds);
    return r;
}

StockResponse submit_stock_mock() { return submit_stock_mock_at(platform::unix_seconds_now()); }

}  // namespace brindova::api
