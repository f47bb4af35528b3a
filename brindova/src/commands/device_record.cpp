/*
 * Four intake record commands, each reading its arguments, calling one api function and answering
 * with the result written as JSON or with the error's display text; all are registered through
 * task as guarded task-thread commands.
 */
#include "commands/device_record.hpp"

#include "commands/intake_command.hpp"
#include "services/api_client.hpp"

namespace brindova {

using intake_detail::answer;
using intake_detail::take_arg;
using intake_detail::task;

CommandOutcome cmd_read_phone(const CommandArgs& args) {
    // A missing request, or one that read_read_phone_request rejects, fails with the "invalid
    // args" text before the service is called.
    auto req = take_arg(args, "request", read_read_phone_request);
    if (!req) return std::unexpected(req.error());
    return answer(api::read_phone(*req));
}

CommandOutcome cmd_query_inbound_record(const CommandArgs& args) {
    auto req = take_arg(args, "request", read_query_inbound_record_request);
    if (!req) return std::unexpected(req.error());
    return answer(api::query_inbound_record(*req));
}

CommandOutcome cmd_query_condition(const CommandArgs&) { return answer(api::query_condition()); }

CommandOutcome cmd_remove(const CommandArgs& args) {
    // ids is passed on as one string, unparsed; a value that is not a JSON string fails here.
    auto ids = args.text("ids");
    if (!ids) return std::unexpected(ids.error());
    return answer(api::remove(*ids));
}

void add_device_record_commands(std::vector<CommandDef>& table) {
    table.push_back(task("read_phone", cmd_read_phone));
    table.push_back(task("query_inbound_record", cmd_query_inbound_record));
    table.push_back(task("query_condition", cmd_query_condition));
    table.push_back(task("remove", cmd_remove));
}

}  // namespace brindova
