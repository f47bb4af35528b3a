// Peak memory and time of reading 10 MiB intake-service answers of several shapes through the real client
// (form POST, reading, record conversion, the command's JSON text). Not a test: run it by hand.
//
//   build/bench/answer_bench            every shape, one child process each (peak RSS is per shape)
//
// The stand-in serves each answer; the client runs in a fresh child process whose peak resident size
// (getrusage of the child) and wall time are printed beside a floor: the same call with a tiny answer.
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "intake_test_support.hpp"
#include "json/json_text.hpp"
#include "models/api.hpp"
#include "services/api_client.hpp"
#include "services/storage.hpp"

using namespace brindova;
using nlohmann::json;

namespace {

// Target size of the data part: 64 bytes under 10 MiB, leaving room for the envelope and list
// wrapper so each whole answer stays under 10 MiB.
constexpr std::size_t kTarget = 10u * 1024u * 1024u - 64u;

// `data` is spliced in as raw JSON text, not escaped, so callers must pass valid JSON.
std::string envelope(const std::string& data) { return R"({"code":0,"msg":"","data":)" + data + "}"; }

// A JSON array of `item` repeated to fill `bytes` (at most `max_items` items).
std::string fill_array(const std::string& item, std::size_t bytes, std::size_t max_items = SIZE_MAX) {
    std::string s = "[";
    std::size_t n = 0;
    // The +2 reserves the comma and closing bracket, so the array stays under `bytes`. With item
    // "{}", each item costs 3 bytes, so about 10 MiB / 3 ≈ 3.5 million items fit.
    while (s.size() + item.size() + 2 < bytes && n < max_items) {
        // The first item gets no leading comma; `n` counts the items appended.
        if (n++) s += ',';
        s += item;
    }
    return s + "]";
}

// Builds one inbound record: every text key gets a timestamp-shaped string and five numeric fields
// get 123456. It is dumped to text once and reused.
std::string record_item() {
    json r = json::object();
    for (const char* k : intake_test::kInboundRecordTextKeys) r[k] = std::string("2025-03-01 10:00:00");
    for (const char* k : {"condition", "purchase_cost", "market_price", "sale_price", "state"}) r[k] = 123456;
    return r.dump();
}

// `body` is built lazily, so only one large answer exists in memory at a time.
struct Shape {
    std::string name;
    std::string op;  // QueryCondition or QueryInboundRecord
    std::function<std::string()> body;
};

// `ms` is the wall time from before fork to after wait, including the child's start-up. `peak_kb`
// is the child's ru_maxrss.
struct Outcome {
    double ms = 0;
    long peak_kb = 0;
    std::string result;
};

// Forks so that each client call's peak RSS is measured alone. The child writes a one-line summary
// to the pipe and leaves with _exit, which skips static destructors and atexit handlers.
Outcome run_in_child(const std::string& op) {
    int p[2];
    if (::pipe(p) != 0) std::abort();
    auto start = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(p[0]);
        std::string out;
        if (op == "QueryCondition") {
            auto r = api::query_condition();
            // The summary is the byte size of the command's JSON text, or the first 60 characters
            // of the error.
            out = r ? "ok " + std::to_string(write_json(*r).size()) + " bytes" : r.error().display().substr(0, 60);
        } else {
            auto r = api::query_inbound_record({"", "", "", 1, 20});
            out = r ? "ok " + std::to_string(r->data ? r->data->list.size() : 0) + " records, " +
                          std::to_string(write_json(*r).size()) + " bytes"
                    : r.error().display().substr(0, 60);
        }
        (void)!::write(p[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(p[1]);
    // The read ends at EOF once the child exits, because the parent has already closed its own
    // write end.
    std::string result;
    char buf[256];
    ssize_t n;
    while ((n = ::read(p[0], buf, sizeof buf)) > 0) result.append(buf, static_cast<std::size_t>(n));
    ::close(p[0]);
    int status = 0;
    rusage ru{};
    ::wait4(pid, &status, 0, &ru);
    Outcome o;
    o.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // On Linux ru_maxrss is in kilobytes; main divides it by 1024 to print MB.
    o.peak_kb = ru.ru_maxrss;
    o.result = result;
    return o;
}

}  // namespace

int main() {
    intake_test::HomeEnv home;
    intake_test::Standin standin;
    home.set("API_DEV_BASE_URL", standin.url());
    home.set("API_TIMEOUT", "120");
    // A stored login is written before any call; if saving fails, the benchmark exits with 1.
    if (!save_auth(StoredLogin{"bench-token", "bench", 7200})) return 1;

    const std::string rec = record_item();
    // Each floor shape runs the same call with a tiny answer, so it sits just before the shapes it
    // is compared with. Caps derived from kMaxValues keep the number of JSON values just under
    // that limit.
    std::vector<Shape> shapes = {
        {"floor: QueryCondition, tiny answer", "QueryCondition", [&] { return envelope("{}"); }},
        {"QueryCondition, 3.5 million empty objects", "QueryCondition",
         [&] { return envelope(fill_array("{}", kTarget)); }},
        {"QueryCondition, empty objects up to the value limit", "QueryCondition",
         [&] { return envelope(fill_array("{}", kTarget, json_text::kMaxValues - 10)); }},
        {"QueryCondition, one-key objects up to the value limit", "QueryCondition",
         [&] { return envelope(fill_array(R"({"k":"abcdefghijklmnop"})", kTarget, json_text::kMaxValues / 2 - 10)); }},
        {"QueryCondition, integers up to the value limit", "QueryCondition",
         [&] { return envelope(fill_array("1234567890123", kTarget, json_text::kMaxValues - 10)); }},
        {"QueryCondition, one 10 MiB string", "QueryCondition",
         [&] { return envelope("\"" + std::string(kTarget - 40, 'x') + "\""); }},
        {"QueryCondition, 10 MiB of short strings", "QueryCondition",
         [&] { return envelope(fill_array("\"ab\"", kTarget)); }},
        {"floor: QueryInboundRecord, empty page", "QueryInboundRecord",
         [&] { return envelope(R"({"list":[],"total":0})"); }},
        {"QueryInboundRecord, full records up to the value limit", "QueryInboundRecord",
         [&] {
             // The divisor 35 is taken as the values per record; with the object and list
             // wrappers, the total stays under kMaxValues.
             return envelope(R"({"total":1,"list":)" + fill_array(rec, kTarget, json_text::kMaxValues / 35 - 2) + "}");
         }},
        {"QueryInboundRecord, 10 MiB of full records", "QueryInboundRecord",
         [&] { return envelope(R"({"total":1,"list":)" + fill_array(rec, kTarget) + "}"); }},
        {"QueryInboundRecord, 3.5 million empty objects", "QueryInboundRecord",
         [&] { return envelope(R"({"total":1,"list":)" + fill_array("{}", kTarget) + "}"); }},
    };
    std::printf("%-58s %10s %10s %12s  %s\n", "shape", "bytes", "time ms", "peak RSS MB", "result");
    for (const auto& s : shapes) {
        std::size_t size = 0;
        {
            // The body lives in an inner scope, so the large string is freed before the fork.
            std::string body = s.body();
            size = body.size();
            standin.script_op(s.op, json::array({{{"body", body}}}));
        }
        ::malloc_trim(0);  // the child starts from this process's resident pages
        Outcome o = run_in_child(s.op);
        std::printf("%-58s %10zu %10.0f %12.1f  %s\n", s.name.c_str(), size, o.ms, o.peak_kb / 1024.0,
                    o.result.c_str());
        // Flushing after each row shows results as shapes finish, since a single run can take
        // long.
        std::fflush(stdout);
    }
    return 0;
}
