#pragma once
// What the intake commands (login, stock, device record) share: each runs guarded on a task thread,
// answers with its result as JSON, and reads its record arguments with a field-table reader.
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "commands/registry.hpp"
#include "error.hpp"
#include "models/api.hpp"

namespace brindova {

namespace intake_detail {
// An intake command: `body` run guarded on a task thread (never on the window's thread).
inline CommandDef task(const char* name, CommandOutcome (*body)(const CommandArgs&)) {
    return CommandDef{name, false,
                      [body](const CommandArgs& a, const AppHandle&) { return guarded([&] { return body(a); }); }};
}

template <class R>
CommandOutcome answer(const Result<R>& r) {
    if (!r) return std::unexpected(r.error().display());
    return write_json(*r);
}

// The argument `key` read with `reader`; the failure text of the command channel otherwise.
template <class Reader>
auto take_arg(const CommandArgs& args, std::string_view key, Reader reader)
    -> std::expected<typename decltype(reader(std::declval<const nlohmann::json&>()))::value_type, std::string> {
    auto v = args.require(key);
    if (!v) return std::unexpected(v.error());
    auto rec = reader(**v);
    if (!rec) return std::unexpected(args.invalid(key, rec.error()));
    return std::move(*rec);
}
}  // namespace intake_detail

}  // namespace brindova
