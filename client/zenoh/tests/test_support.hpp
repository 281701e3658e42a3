// Shared helpers of the client Zenoh tests: a runtime, loopback cells, log capture.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "kova/client/log.hpp"
#include "kova/client/zenoh/session.hpp"
#include "kova/zenoh/loopback.hpp"

namespace kova::client::testing {

inline rt::Runtime& runtime() {
    static rt::Runtime* r = new rt::Runtime(rt::Runtime::multi_thread("zenoh-test", 2));
    return *r;
}

template <class X>
auto run(X&& x) {
    auto r = runtime().block_on(std::forward<X>(x));
    if (!r) throw std::runtime_error("block_on refused");
    return std::move(*r);
}

inline std::string json_of(const zenoh::Config& c, const char* key) { return c.get_json(key).value_or("<none>"); }

// Keeps every configuration a cell opens on loopback: no multicast scouting, and peers listen
// on 127.0.0.1 only. Routers and clients keep the endpoints the test gave them.
inline zenoh::Result<void> keep_on_loopback(zenoh::Config& c) {
    if (auto r = c.insert_json5("scouting/multicast/enabled", "false"); !r) return r;
    auto mode = c.get_json("mode").value_or("");
    if (mode.find("router") == std::string::npos && mode.find("client") == std::string::npos) {
        return c.insert_json5("listen/endpoints", "[\"tcp/127.0.0.1:0\"]");
    }
    return {};
}

// A log sink that keeps the lines (the sink is process-wide).
class LogCapture {
public:
    LogCapture() {
        {
            std::lock_guard l(mu());
            lines().clear();
        }
        set_log_sink(&sink, LogLevel::Trace);
    }
    ~LogCapture() { set_log_sink(nullptr); }
    static std::vector<std::string> snapshot() {
        std::lock_guard l(mu());
        return lines();
    }
    static std::size_t count(const std::string& line) {
        std::size_t n = 0;
        for (auto& s : snapshot()) n += s == line;
        return n;
    }

private:
    static void sink(LogLevel level, std::string_view target, std::string_view text) {
        static const char* names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
        std::lock_guard l(mu());
        lines().push_back(std::string(names[static_cast<int>(level)]) + " " + std::string(target) + " " + std::string(text));
    }
    static std::mutex& mu() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& lines() {
        static std::vector<std::string> v;
        return v;
    }
};

template <class F>
bool eventually(F f, std::chrono::milliseconds within = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return f();
}

}  // namespace kova::client::testing
