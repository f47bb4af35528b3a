#pragma once
// The intake web service client: base URL and time limit from the environment, one form POST per
// operation (the login token added from the login file, read afresh on every call, except for SendSms
// and Verify), and the seven operations with the two local answers.
//
// Every call reads the environment and the login file again and uses a connection of its own; nothing
// is kept between calls and nothing is logged.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "error.hpp"
#include "models/api.hpp"

namespace brindova::api {

using FormParams = std::unordered_map<std::string, std::string>;

// API_ENV exactly "prod" → API_PROD_BASE_URL, else API_DEV_BASE_URL; a set (valid UTF-8) variable is used
// unchanged, even when empty; otherwise the built-in URL.
std::string get_api_base_url();
// API_TIMEOUT as whole seconds ("+"? digits, fitting 64 bits); 10 when unset or anything else.
std::uint64_t get_timeout();

// Percent-encoding of one form name or value: A-Z a-z 0-9 - . _ ~ as they are, every other byte %XX.
std::string percent_encode(std::string_view s);
// "name=value&name=value" of the pairs (order unspecified).
std::string form_body(const FormParams& params);
// A service body as quoted in an error text: the value of every "token" key blanked, then cut to 300
// characters (never inside a character).
std::string quote_body(std::string_view body, std::string_view token = {});

// The answer's text and the token the request carried ("" when none): what an error text quotes.
struct AnswerText {
    std::string body;
    std::string token;
    std::string quoted() const { return quote_body(body, token); }
};

// Sends the form to `path` and answers the parsed answer document. `answer` receives the answer's text
// (for error texts).
Result<nlohmann::json> post_form_document(const std::string& path, const FormParams& params, AnswerText& answer);

// post_form: the document read as the operation's answer record; a record that does not read fails
// with Http and the (quoted) body text.
template <class R>
Result<R> post_form(const std::string& path, const FormParams& params, ReadResult<R> (*reader)(const nlohmann::json&)) {
    AnswerText answer;
    auto doc = post_form_document(path, params, answer);
    if (!doc) return std::unexpected(doc.error());
    auto rec = reader(*doc);
    if (!rec) return std::unexpected(AppError::http(answer.quoted()));
    return std::move(*rec);
}

// Operation paths.
inline constexpr std::string_view kPathPrefix = "wexlo/api/lurmo/desktop/";

Result<SendSmsResponse> send_sms(const std::string& mobile);
Result<VerifyResponse> verify(const std::string& mobile, const std::string& code);
Result<ReadPhoneResponse> read_phone(const ReadPhoneRequest& request);
Result<QueryInboundRecordResponse> query_inbound_record(const QueryInboundRecordRequest& request);
Result<InboundResponse> inbound(const InboundRequest& request);
Result<QueryConditionResponse> query_condition();
Result<RemoveResponse> remove(const std::string& ids);

// Local answers: nothing is sent, no file or setting is read.
LoginResponse login_mock();
StockResponse submit_stock_mock();
StockResponse submit_stock_mock_at(std::int64_t unix_seconds);

// The status of an "HTTP/1.1 200 OK" header line: the three digits after the first blank (0 when they
// are not three digits).
long http_status_of(std::string_view line);

// True when `s` is exactly `n` ASCII digits.
bool is_ascii_digits(std::string_view s, std::size_t n);

}  // namespace brindova::api
