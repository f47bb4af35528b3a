#pragma once
// What the child-process implementations of every system share (no system calls here).
#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "deadline.hpp"
#include "platform/process.hpp"

namespace platform::detail {

// The run's deadline: whichever of the timeout (from `start`) and the deadline comes first; none when neither.
inline std::optional<Clock::time_point> run_deadline(const ProcessSpec& spec, Clock::time_point start) {
    std::optional<Clock::time_point> dl;
    if (spec.timeout.count() > 0) dl = start + spec.timeout;
    if (spec.deadline) dl = dl ? std::min(*dl, *spec.deadline) : *spec.deadline;
    return dl;
}

// The opening every system's run_process shares, after the deadline `dl` is known and the program looked up
// (`resolved`; `missing` is the system's text for a program that is not there). True when the run ends here,
// with `r` its result: the program was not found, or the deadline has already passed (nothing starts then).
// A run cancelled already (`cancelled`) ends here like one past its deadline.
// False when the child is to start; `r.program_path` is set either way.
inline bool settled_before_start(ProcessResult& r, const std::string& program,
                                 const std::optional<std::string>& resolved, std::string missing,
                                 std::optional<Clock::time_point> dl, bool cancelled = false) {
    if (!resolved) {
        r.status = ProcessResult::Status::StartFailed;
        r.start_error = std::move(missing);
        r.program_path = program;
        return true;
    }
    r.program_path = *resolved;
    if ((dl && Clock::now() >= *dl) || cancelled) {
        r.status = ProcessResult::Status::TimedOut;
        return true;
    }
    return false;
}

inline bool cancelled(const ProcessSpec& spec) { return spec.cancel && spec.cancel->cancelled(); }

// How long one wait of a run may last: the time to `dl` (-1: none), cut to the cancellation check when the
// run can be cancelled.
inline int wait_ms(const ProcessSpec& spec, std::optional<Clock::time_point> dl, Clock::time_point now) {
    int ms = dl ? ms_until(*dl, now) : -1;
    if (spec.cancel) {
        const int step = static_cast<int>(RunCancel::kCancelCheck.count());
        ms = ms < 0 ? step : std::min(ms, step);
    }
    return ms;
}

// A child that could not start, for the system's reason `why`.
inline void start_failed(ProcessResult& r, std::string why) {
    r.status = ProcessResult::Status::StartFailed;
    r.start_error = std::move(why);
}

// Guards the reaped/status state of every Child, so that try_wait, wait_for and kill_group may be called
// from different threads (a reader thread polling for exit while another thread stops the child) without
// the stop ever reaching a process that was just reaped and whose id may be in use again. Never destroyed
// (threads may still use it while the program ends).
inline std::mutex& child_state_mutex() {
    static std::mutex* m = new std::mutex;
    return *m;
}

// Keeps what fits under `cap`; the rest is dropped.
inline void append_capped(std::string& sink, const char* data, std::size_t n, std::size_t cap) {
    if (sink.size() < cap) sink.append(data, std::min(n, cap - sink.size()));
}

inline bool valid_env_name(std::string_view k) { return !k.empty() && k.find('=') == std::string_view::npos; }

// The child's environment as "NAME=value" entries: the inherited ones (`inherited`, each "NAME=value")
// without those the spec removes or sets, then the spec's own (the last entry for a name wins; names with
// '=' or empty are skipped). `same` compares two names as the system does; an inherited entry's name ends at
// the first '=' from `name_from` on (1 where hidden names start with '=', as Windows' per-drive folders do).
template <class Same>
std::vector<std::string> merge_env(const std::vector<std::string>& inherited, const ProcessSpec& spec, Same same,
                                   std::size_t name_from = 0) {
    auto removed = [&](std::string_view key) {
        for (const auto& u : spec.env_unset)
            if (same(u, key)) return true;
        for (const auto& kv : spec.env_set)
            if (same(kv.first, key)) return true;
        return false;
    };
    std::vector<std::string> out;
    for (const auto& kv : inherited) {
        if (removed(std::string_view(kv).substr(0, kv.find('=', name_from)))) continue;
        out.push_back(kv);
    }
    for (std::size_t i = 0; i < spec.env_set.size(); ++i) {
        const auto& [k, v] = spec.env_set[i];
        if (!valid_env_name(k)) continue;
        bool later = false;  // a later entry for the same name wins
        for (std::size_t j = i + 1; j < spec.env_set.size(); ++j)
            if (same(spec.env_set[j].first, k)) later = true;
        if (!later) out.push_back(k + "=" + v);
    }
    return out;
}

}  // namespace platform::detail
