#pragma once
// Only in the test-only copy of the program (build/brindova/test-app, never installed; BRINDOVA_TEST_HOOK):
// a tester's script injected into the real window after the
// page's own script, with native helpers in window.__BRINDOVA_TEST__:
//   report(text)     prints "TEST: <text>" on standard output
//   screenshot(path) saves a PNG snapshot of the web view; resolves to {ok, width, height} or {error}
//   exit(code)       ends the process with that code
//   windowInfo()     {width, height, x, y, screenWidth, screenHeight, title, uri}
//   loadUrl(url)     navigates the view to `url` (allowed once, whatever its origin)
//   closeWindow()    closes the window as the operator would
// Each returns a Promise.
#include <string>

namespace brindova {

struct ShellState;

// Called on the GTK thread before the page loads.
void install_test_hook(ShellState& state, const std::string& script);

}  // namespace brindova
