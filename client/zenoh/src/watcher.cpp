/*
 * Turns liveliness samples of the devices' alive keys into up and down callbacks. The subscriber's
 * handler copies each sample into an unbounded channel, and a spawned task drains it, takes the
 * serial number from the key and calls the owner's callback. If the subscriber cannot be declared,
 * no task starts and the caller gets the error text.
 */
#include "kova/client/zenoh/watcher.hpp"

#include "kova/client/log.hpp"
#include "kova/client/zenoh/keys.hpp"

namespace kova::client {

namespace {

void call_guarded(const WatcherCallback& cb, const std::string& sn) {
    try {
        cb(sn);
    } catch (const std::exception& e) {
        // One failing owner callback must not end the watcher for every device.
        log(LogLevel::Error, kWatcherLogTarget, "Watcher callback failed for device {}: {}", sn, e.what());
    }
}

// Runs until the subscriber's queue ends (undeclared, or the session closed).
rt::Task<void> liveliness_event_handler(zenoh::Subscriber subscription, rt::mpsc::Receiver<zenoh::Sample> queue,
                                        WatcherCallback on_down, WatcherCallback on_up) {
    while (auto sample = co_await queue.recv()) {
        auto sn_view = parse_alive_key(sample->key);
        // Samples under keys that do not parse as alive keys are skipped.
        if (!sn_view) continue;
        const std::string sn(*sn_view);
        if (sample->kind == zenoh::SampleKind::Delete) {
            log(LogLevel::Warn, kWatcherLogTarget, "Bridge down: device {}", sn);
            call_guarded(on_down, sn);
        } else {
            log(LogLevel::Info, kWatcherLogTarget, "Bridge up: device {}", sn);
            // on_up is optional; without it an up event is only logged.
            if (on_up) call_guarded(on_up, sn);
        }
    }
    subscription.reset();
}

}  // namespace

rt::Task<std::expected<rt::JoinHandle<void>, std::string>> liveliness_watcher_task(zenoh::Session session,
                                                                                  WatcherCallback on_down,
                                                                                  WatcherCallback on_up) {
    auto [tx, rx] = rt::mpsc::unbounded_channel<zenoh::Sample>();
    // With history on, tokens already alive are delivered too, so devices up before the watcher
    // are reported.
    auto sub = session.declare_liveliness_subscriber(
        alive_wildcard_key(), /*history=*/true,
        [tx = std::move(tx)](const zenoh::SampleView& v) { (void)tx.try_send(zenoh::Sample::from(v)); });
    if (!sub) co_return std::unexpected(sub.error());
    co_return rt::spawn(liveliness_event_handler(std::move(*sub), std::move(rx), std::move(on_down), std::move(on_up)));
}

}  // namespace kova::client
