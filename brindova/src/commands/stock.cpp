/*
 * Two stocking commands, both registered as guarded task commands. inbound sends the parsed item
 * list to the service; submit_stock answers with the result of api::submit_stock_mock.
 */
#include "commands/stock.hpp"

#include "commands/intake_command.hpp"
#include "services/api_client.hpp"

namespace brindova {

using intake_detail::answer;
using intake_detail::take_arg;
using intake_detail::task;

CommandOutcome cmd_inbound(const CommandArgs& args) {
    // The list is read from the key reqList, not request, and wrapped into an InboundRequest.
    auto list = take_arg(args, "reqList", read_inbound_item_list);
    if (!list) return std::unexpected(list.error());
    return answer(api::inbound(InboundRequest{std::move(*list)}));
}

CommandOutcome cmd_submit_stock(const CommandArgs& args) {
    // A missing or unreadable request fails before any answer is written.
    auto req = take_arg(args, "request", read_stock_request);
    if (!req) return std::unexpected(req.error());
    return write_json(api::submit_stock_mock());
}

void add_stock_commands(std::vector<CommandDef>& table) {
    table.push_back(task("submit_stock", cmd_submit_stock));
    table.push_back(task("inbound", cmd_inbound));
}

}  // namespace brindova
