#pragma once
// Waiting in the tests for what another thread or process brings about.
#include <chrono>
#include <thread>

namespace test_support {

// Polls `pred` every `poll` until it holds or `limit` has passed; answers its last value. The default
// limit is one only a hang crosses, also on a heavily loaded machine and under wine: a test that waits
// for something that must come never fails for being slow.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(120000),
                std::chrono::milliseconds poll = std::chrono::milliseconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(poll);
    }
    return pred();
}

}  // namespace test_support
