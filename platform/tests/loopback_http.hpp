#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for the HTTP client's tests, on both systems: one thread accepts
// connections one at a time, reads a request (head and Content-Length body), records it and writes the
// answer the test's handler gives. An empty answer holds the connection open without answering until the
// server is destroyed (a server that never answers).
#include <atomic>
#include <cctype>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/loopback.hpp"

namespace platform_test {

using test_support::closed_port;

class LoopbackHttp {
public:
    // The whole answer to write ("HTTP/1.1 200 OK\r\n..."), given the request's head and body as read.
    using Handler = std::function<std::string(const std::string& request)>;

    explicit LoopbackHttp(Handler handler) : handler_(std::move(handler)), listener_(test_support::listen_loopback(8)) {
        if (listener_.ok()) thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackHttp() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    LoopbackHttp(const LoopbackHttp&) = delete;
    LoopbackHttp& operator=(const LoopbackHttp&) = delete;

    bool ok() const { return listener_.ok(); }
    std::uint16_t port() const { return listener_.port(); }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port()) + path; }
    std::vector<std::string> requests() const {
        std::lock_guard<std::mutex> lock(mu_);
        return requests_;
    }

private:
    // How long one wait lasts before the server looks at stop_ again.
    static constexpr std::chrono::milliseconds kTick{50};

    // Reads one request; empty when the peer left or the server stops.
    std::string read_request(test_support::LoopbackSocket& c) {
        std::string in;
        std::size_t need = std::string::npos;
        char buf[4096];
        while (!stop_ && (need == std::string::npos || in.size() < need)) {
            if (!c.readable(kTick)) continue;
            const long n = c.read(buf, sizeof buf);
            if (n <= 0) return {};
            in.append(buf, static_cast<std::size_t>(n));
            auto end = in.find("\r\n\r\n");
            if (need == std::string::npos && end != std::string::npos) {
                std::size_t length = 0;
                std::string head = in.substr(0, end);
                for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                if (auto p = head.find("\r\ncontent-length:"); p != std::string::npos)
                    length = std::stoul(head.substr(p + 17));
                need = end + 4 + length;
            }
        }
        return stop_ ? std::string() : in;
    }

    void serve() {
        while (!stop_) {
            test_support::LoopbackSocket c = listener_.accept(kTick);
            if (!c.ok()) continue;
            std::string request = read_request(c);
            if (request.empty()) continue;
            {
                std::lock_guard<std::mutex> lock(mu_);
                requests_.push_back(request);
            }
            std::string answer = handler_(request);
            if (!answer.empty()) {
                c.write_all(answer);
                continue;
            }
            char buf[4096];
            while (!stop_) {  // never answers; waits for the client to leave
                if (c.readable(kTick) && c.read(buf, sizeof buf) <= 0) break;
            }
        }
    }

    Handler handler_;
    test_support::LoopbackSocket listener_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mu_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

}  // namespace platform_test
