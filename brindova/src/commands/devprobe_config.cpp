/*
 * Three commands that change the tool's settings through the devprobe service, each taking at most
 * one string argument and answering JSON null on success.
 */
#include "commands/devprobe_config.hpp"

#include "services/devprobe_tool.hpp"

namespace brindova {

namespace {
// Success carries no value, so it is answered as the JSON literal null; a failure becomes the
// error's display text.
CommandOutcome null_or_text(const Result<void>& r) {
    if (!r) return std::unexpected(r.error().display());
    return std::string("null");
}
}  // namespace

CommandOutcome cmd_auto_set_devprobe_host(const CommandArgs&) { return null_or_text(auto_set_devprobe_api_host()); }

CommandOutcome cmd_set_devprobe_host(const CommandArgs& args) {
    auto host = args.text("host");
    if (!host) return std::unexpected(host.error());
    return null_or_text(set_devprobe_api_host(*host));
}

CommandOutcome cmd_set_devprobe_token(const CommandArgs& args) {
    auto token = args.text("token");
    if (!token) return std::unexpected(token.error());
    return null_or_text(set_devprobe_token(*token));
}

}  // namespace brindova
