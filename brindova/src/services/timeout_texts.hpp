#pragma once
// The texts of daemon requests whose wait ran out, each naming its wait.
#include <chrono>
#include <string>

namespace brindova {

// A wait in seconds as the time-out texts write it: "15秒", "0.3秒".
std::string wait_text(std::chrono::milliseconds wait);
// The Timeout texts of a list or battery request whose wait ran out; with the shipped limits
// "list 命令超时（15秒），设备可能已掉线" and "battery 命令超时（30秒），I/O 线程可能被阻塞".
std::string list_timeout_text(std::chrono::milliseconds wait);
std::string battery_timeout_text(std::chrono::milliseconds wait);

}  // namespace brindova
