#include "commands/dispatcher.hpp"

#include <thread>

#include "commands/registry.hpp"
#include "json/json_text.hpp"

namespace brindova {

struct CommandDispatcher::Impl {
    AppHandle app;
    std::shared_ptr<const std::vector<CommandDef>> table;
};

namespace {

// Runs one body; nothing thrown leaves it.
CommandOutcome run_guarded(const CommandDef& def, const std::string& args_json, const AppHandle& app) {
    try {
        nlohmann::json args = json_text::read<nlohmann::json>(args_json).value_or(nullptr);
        CommandArgs ca(def.name, args);
        return def.body(ca, app);
    } catch (const std::exception& e) {
        return std::unexpected(std::string("命令执行异常: ") + e.what());
    } catch (...) {
        return std::unexpected(std::string("命令执行异常"));
    }
}

// Runs one body and answers exactly once; a failing answer channel is not called a second time, and
// nothing thrown leaves (the caller may be a task thread, where an escaping exception ends the process).
void run_body(const CommandDef& def, const std::string& args_json, const AppHandle& app, const Answer& answer) {
    CommandOutcome out = run_guarded(def, args_json, app);
    try {
        if (out)
            answer(true, std::move(*out));
        else
            answer(false, std::move(out.error()));
    } catch (...) {
    }
}

}  // namespace

CommandDispatcher::CommandDispatcher(AppHandle app) : impl_(std::make_unique<Impl>()) {
    std::vector<CommandDef> table;
    register_device_commands(table);
    register_system_commands(table);
    register_intake_commands(table);
    impl_->app = std::move(app);
    impl_->table = std::make_shared<const std::vector<CommandDef>>(std::move(table));
}

CommandDispatcher::CommandDispatcher(AppHandle app, std::vector<CommandDef> table) : impl_(std::make_unique<Impl>()) {
    impl_->app = std::move(app);
    impl_->table = std::make_shared<const std::vector<CommandDef>>(std::move(table));
}

CommandDispatcher::~CommandDispatcher() = default;

bool CommandDispatcher::dispatch(std::string_view name, std::string_view args_json, Answer answer) {
    const CommandDef* def = nullptr;
    for (const auto& d : *impl_->table)
        if (d.name == name) {
            def = &d;
            break;
        }
    if (!def) return false;
    if (def->window_thread) {
        run_body(*def, std::string(args_json), impl_->app, answer);
        return true;
    }
    // Task commands: one thread per task, so a long body (a download, a battery read) never holds up
    // another; the task owns copies of everything it needs, including the command table.
    auto table = impl_->table;
    AppHandle app = impl_->app;
    std::string args(args_json);
    try {
        std::thread([table, def, app, args = std::move(args), answer]() {
            run_body(*def, args, app, answer);
        }).detach();
    } catch (const std::exception& e) {
        try {
            answer(false, std::string("无法启动命令任务: ") + e.what());
        } catch (...) {
        }
    }
    return true;
}

}  // namespace brindova
