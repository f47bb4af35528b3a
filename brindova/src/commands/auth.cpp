/*
 * Handles login and session commands: each handler reads its named arguments from CommandArgs,
 * calls the API client or the stored-login functions, and returns JSON text or an error message.
 * verify_login stores the login only when the answer carries non-null data. get_auth_status and
 * logout answer the text "null" for no login or after clearing. register_intake_commands fills the
 * command table with these handlers, then the stock and device-record commands.
 */
#include "commands/auth.hpp"

#include "commands/device_record.hpp"
#include "commands/intake_command.hpp"
#include "commands/stock.hpp"
#include "services/api_client.hpp"
#include "services/storage.hpp"

namespace brindova {

using intake_detail::answer;
using intake_detail::take_arg;
using intake_detail::task;

CommandOutcome cmd_send_sms_code(const CommandArgs& args) {
    auto mobile = args.text("mobile");
    // A missing or invalid mobile returns its argument error unchanged, before any request is
    // sent.
    if (!mobile) return std::unexpected(mobile.error());
    return answer(api::send_sms(*mobile));
}

CommandOutcome cmd_verify_login(const CommandArgs& args) {
    auto mobile = args.text("mobile");
    if (!mobile) return std::unexpected(mobile.error());
    auto code = args.text("code");
    if (!code) return std::unexpected(code.error());

    auto resp = api::verify(*mobile, *code);
    if (!resp) return std::unexpected(resp.error().display());
    // An answer with absent or null data is passed through as it is, and nothing is saved.
    if (resp->data && !resp->data->is_null()) {
        auto login = read_verify_data(*resp->data);
        if (!login) return std::unexpected("解析登录数据失败: " + login.error());
        auto saved = save_auth(StoredLogin{login->token, login->nick_name, login->expire_time});
        if (!saved) return std::unexpected("保存登录信息失败: " + saved.error().display());
    }
    // The whole response goes back as JSON text, whether or not a login was saved.
    return write_json(*resp);
}

CommandOutcome cmd_get_auth_status(const CommandArgs&) {
    auto login = load_auth();
    // Any failure to load the stored login reads as "no login" and yields the text "null", not an
    // error.
    if (!login) return std::string("null");
    return write_json(VerifyData{login->expire_time, login->nick_name, login->token});
}

CommandOutcome cmd_logout(const CommandArgs&) {
    auto r = clear_auth();
    if (!r) return std::unexpected(r.error().display());
    return std::string("null");
}

CommandOutcome cmd_login(const CommandArgs& args) {
    // The request is parsed only so that a malformed argument fails; the answer comes from
    // login_mock whatever it contains.
    auto req = take_arg(args, "request", read_login_request);
    if (!req) return std::unexpected(req.error());
    return write_json(api::login_mock());
}

void add_auth_commands(std::vector<CommandDef>& table) {
    table.push_back(task("send_sms_code", cmd_send_sms_code));
    table.push_back(task("verify_login", cmd_verify_login));
    table.push_back(task("get_auth_status", cmd_get_auth_status));
    table.push_back(task("logout", cmd_logout));
    table.push_back(task("login", cmd_login));
}

// Auth commands are added first, then stock, then device-record commands.
void register_intake_commands(std::vector<CommandDef>& table) {
    add_auth_commands(table);
    add_stock_commands(table);
    add_device_record_commands(table);
}

}  // namespace brindova
