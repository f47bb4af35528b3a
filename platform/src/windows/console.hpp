#pragma once
// The console's output and input code pages, which prepare_standard_streams sets to UTF-8 for the
// program's run.
namespace platform::windows {

// Sets the console's output and input code pages back to what they were before this process changed
// them; nothing for one it did not change. Safe from any thread, at any time, more than once.
void restore_console_code_page() noexcept;

}  // namespace platform::windows
