/*
 * Formats a millisecond wait as seconds with no trailing zeros, and wraps that figure in the
 * time-out texts of the list and battery requests.
 */
#include "services/timeout_texts.hpp"

#include <algorithm>

namespace brindova {

std::string wait_text(std::chrono::milliseconds wait) {
    long long ms = std::max<long long>(wait.count(), 0);
    std::string s = std::to_string(ms / 1000);
    if (long long frac = ms % 1000) {
        std::string f = std::to_string(frac);
        // The remainder is padded to three digits before zeros are trimmed. A remainder of 50 ms
        // becomes "050" and then "05", so 1050 ms reads "1.05秒". A negative wait counts as zero
        // and reads "0秒".
        f.insert(0, 3 - f.size(), '0');
        while (f.back() == '0') f.pop_back();
        s += "." + f;
    }
    return s + "秒";
}

std::string list_timeout_text(std::chrono::milliseconds wait) {
    return "list 命令超时（" + wait_text(wait) + "），设备可能已掉线";
}

std::string battery_timeout_text(std::chrono::milliseconds wait) {
    return "battery 命令超时（" + wait_text(wait) + "），I/O 线程可能被阻塞";
}

}  // namespace brindova
