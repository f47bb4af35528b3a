#pragma once
// SKU lookup: completes a phone's record with colour, storage, A-number and SKU id from the intake web
// service's QuerySku operation (form POST, one-second overall limit), keeping successful answers for
// five minutes per token and model number. Every problem ends in "nothing found"; the token is never
// written to any log line.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/shared_mutex.hpp"

namespace devprobe::sku {

struct SKUEntry {
    std::string SKUID;
    std::string SKU;
    std::string Product;
    std::string ColorEN;
    std::string ColorCN;
    std::string Storage;
    std::string ANumber;
    std::vector<std::string> Sources;

    bool operator==(const SKUEntry&) const = default;
};

// "SKUID:… SKU:… …" with field names, for debug lines.
std::string describe(const SKUEntry& e);

using SteadyClock = std::chrono::steady_clock;

// Successful lookups by "token:model"; expiry on a monotonic clock (injectable for tests).
class Cache {
public:
    explicit Cache(std::chrono::seconds ttl = std::chrono::seconds(300),
                   std::function<SteadyClock::time_point()> now = {});
    std::optional<SKUEntry> get(const std::string& key) const;
    void set(const std::string& key, const SKUEntry& entry);
    std::size_t size() const;

private:
    struct Item {
        std::shared_ptr<const SKUEntry> entry;
        SteadyClock::time_point expire;
    };
    SteadyClock::time_point now() const;

    std::chrono::seconds ttl_;
    std::function<SteadyClock::time_point()> now_;
    mutable platform::SharedMutex mu_;
    std::map<std::string, Item> items_;
};

// The answer body, read strictly: an object whose `code` is an integer, `msg` a text, `data` null,
// absent or an object whose `row` (absent → empty row) has text fields and an integer `if_del`.
// Unknown keys are ignored; a value of another JSON type makes the whole answer unreadable.
struct Answer {
    long long code = 0;
    std::string msg;
    std::optional<SKUEntry> data;  // nullopt: absent or null
};
// nullopt with `why` set when the body is unreadable.
std::optional<Answer> decode_answer(std::string_view body, std::string* why = nullptr);

// application/x-www-form-urlencoded body of the fields in the given order (space as '+').
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);

struct HttpResult {
    bool ok = false;    // false: transport failure, time-out or unreadable body
    std::string error;  // when !ok
    long status = 0;
    std::string body;
};
// One POST of a form body with an overall time limit; no redirects followed, no proxies from the
// environment, certificate checks on. The body read is capped at a few MiB.
HttpResult post_form(const std::string& url, const std::string& body, std::chrono::milliseconds timeout);

class Lookup {
public:
    struct Options {
        // The QuerySku endpoint, read again at every cache miss. Default: the settings' endpoint.
        std::function<std::string()> endpoint;
        std::chrono::milliseconds timeout{1000};
        std::shared_ptr<Cache> cache;  // default: a new one with the five-minute lifetime
        // The HTTP call (tests may replace it). Default: post_form.
        std::function<HttpResult(const std::string&, const std::string&, std::chrono::milliseconds)> post;
    };
    Lookup();
    explicit Lookup(Options o);

    std::optional<SKUEntry> GetSKUInfoWithToken(const std::string& model, const std::string& token) const;
    std::optional<SKUEntry> GetSKUInfoFromAPI(const std::string& model, const std::string& token) const;
    const std::shared_ptr<Cache>& cache() const { return o_.cache; }

private:
    Options o_;
};

// The process-wide lookup (one cache for the whole process), made on first use and never destroyed.
const Lookup& default_lookup();
// Shorthand for default_lookup().GetSKUInfoWithToken.
std::optional<SKUEntry> GetSKUInfoWithToken(const std::string& model, const std::string& token);

// A record's SKU lookup as the scanner and the daemon take it: (model number, token) → entry, nothing
// when none is found. Tests hand in their own.
using SkuLookup = std::function<std::optional<SKUEntry>(const std::string& model, const std::string& token)>;
// The process-wide lookup as a SkuLookup: the default of every user.
SkuLookup default_sku_lookup();

}  // namespace devprobe::sku
