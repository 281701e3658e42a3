// Starting a thread can fail: no memory for its stack or its thread-local data (an address-space
// limit), or a thread limit. std::thread throws std::system_error then, and a runtime that is left
// with some of its threads joinable, or an exception that reaches a noexcept frame, ends the
// process. Every place that starts a thread goes through here and handles the failure: the start
// fails with an error, what was started is stopped and joined, and the process goes on.
#pragma once

#include <cstddef>
#include <expected>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

namespace kova::rt {

// A thread or runtime that could not be started; what() is the system's reason, e.g. "Resource
// temporarily unavailable". The bindings raise it as the SDK's exception, never as a fatal one.
struct StartError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Every place that starts threads, a runtime or a Zenoh session, with the source file it is in
// and what it starts. The tests read this table: a file that starts a thread (std::thread, a
// runtime, pthread_create) and is missing here fails them, and each row's road is run under a
// thread and address-space limit in a child process.
struct ThreadStartPlace {
    std::string_view name;
    std::string_view file;
    std::string_view starts;
};
inline constexpr ThreadStartPlace kThreadStartPlaces[] = {
    {"runtime-workers", "platform/runtime/src/runtime.cpp", "a multi-thread runtime's workers and its blocking spares"},
    {"session-runtime", "client/session/src/session.cpp", "a direct session's own runtime; its shutdown thread"},
    {"stream-fallback", "client/session/src/stream.cpp", "the stream fallback runtime"},
    {"udp-lookup", "client/link/src/udp.cpp", "the name lookup of a UDP address"},
    {"zenoh-runtime", "client/zenoh/src/connect.cpp", "the Zenoh client runtime"},
    {"zenoh-session", "client/zenoh/src/session.cpp", "the Zenoh session open and close threads"},
    {"zenoh-links", "client/zenoh/src/links.cpp", "the watch on the network links (none: sessions keep their links)"},
    {"zenoh-scan", "client/zenoh/src/scan.cpp", "the Zenoh scan runtime and its session threads"},
    {"zenoh-bridge", "client/zenoh/src/bridge.cpp", "the bridge query thread"},
    {"zenoh-backend", "client/zenoh/src/backend.cpp", "the Zenoh backend's runtime shutdown thread"},
    {"discovery", "client/device/src/discovery.cpp", "one scan thread per transport"},
    {"native-runtime", "client/device/src/device_handle.cpp", "the native backend runtime"},
    {"manager-runtime", "sdk/manager/src/manager.cpp", "the SDK manager runtime; its blocking helper"},
    {"manager-tasks", "sdk/manager/src/tasks.cpp", "lost-device clean-up, bridge takeover and disconnect checks"},
    {"hub-runtime", "sdk/subscription_hub/src/subscription_hub.cpp", "the subscription hub runtime"},
    {"telemetry", "sdk/telemetry/src/telemetry.cpp", "the telemetry worker"},
    {"symbol-files", "sdk/log/src/device_log.cpp", "the device log's symbol-file threads (at most 4)"},
    {"calibrate-outputs", "sdk/execute/src/executors/calibrate/running.cpp", "the calibration fitting thread"},
    {"upgrade-session", "sdk/execute/src/executors/upgrade/session.hpp", "the upgrade's blocking helper"},
    {"hand-handler", "sdk/devices/kova_hand/src/handler.cpp", "the first-generation hand's handler threads"},
    {"hand-library", "platform/vorevirarevezo/src/library.cpp", "the first-generation hand library's threads"},
    {"calibration-pool", "calibration/api/thread_pool.cpp", "the calibration thread pool"},
    {"module-runtime", "sdk-python/src/module/init.cpp", "the Python module runtime"},
    {"calibrate-runtime", "sdk-python/src/kova_glove_ext/calibrate.cpp", "the glove calibration runtime"},
    {"callback-threads", "sdk-python/src/callback/callback.cpp", "callback threads (their own stack size)"},
    {"future-completer", "sdk-python/src/subscription/bridge.cpp", "the future completer thread"},
    {"user-file-reads", "sdk/params/src/users.cpp", "a user switch's parameter file reads (read inline when none starts)"},
    {"interruptible-work", "sdk-python/src/kit/kit.hpp", "a long read's worker, so its waiting caller answers Ctrl-C (run inline when none starts)"},
};

namespace detail {
inline std::string start_failure_text(const std::system_error& e) { return e.code().message(); }
}  // namespace detail

// Starts a thread running f; the system's reason when it cannot be started (f is dropped then,
// so what it owned, a channel's sender say, is released and its receiver learns of it).
template <class F>
std::expected<std::thread, std::string> try_start_thread(F&& f) noexcept {
    try {
        return std::thread(std::forward<F>(f));
    } catch (const std::system_error& e) {
        return std::unexpected(detail::start_failure_text(e));
    } catch (const std::bad_alloc&) {
        return std::unexpected(std::string("Cannot allocate memory"));
    }
}

// Starts a detached thread running f; false when it cannot be started (f is dropped, as above).
template <class F>
bool start_detached(F&& f) noexcept {
    auto t = try_start_thread(std::forward<F>(f));
    if (!t) return false;
    t->detach();
    return true;
}

// A thread started or StartError.
template <class F>
std::thread start_thread(F&& f) {
    auto t = try_start_thread(std::forward<F>(f));
    if (!t) throw StartError(t.error());
    return std::move(*t);
}

}  // namespace kova::rt
