#pragma once
// The console's output code page, which prepare_standard_streams sets to UTF-8 for the program's run.
namespace platform::windows {

// Sets the console's output code page back to what it was before this process changed it; nothing when
// it did not. Safe from any thread, at any time, more than once.
void restore_console_code_page() noexcept;

}  // namespace platform::windows
