// Liveliness watcher: turns the alive tokens of devices ("kova/<sn>/@alive") appearing and
// disappearing into calls of its owner's callbacks. It does not filter by device: each callback
// compares the serial number it receives (already in key form) with its own.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "kova/rt/rt.hpp"
#include "kova/zenoh/zenoh.hpp"

namespace kova::client {

inline constexpr std::string_view kWatcherLogTarget = "kova_client::zenoh::watcher";

using WatcherCallback = std::function<void(const std::string& sn)>;

// Declares the liveliness subscriber (with history: tokens alive now come first, as
// appearances) and spawns the event loop on the current runtime. Returns the loop's handle;
// aborting it stops the watcher and undeclares the subscriber. Fails with zenoh's error text when
// the subscriber cannot be declared; nothing runs then.
rt::Task<std::expected<rt::JoinHandle<void>, std::string>> liveliness_watcher_task(zenoh::Session session,
                                                                                  WatcherCallback on_down,
                                                                                  WatcherCallback on_up = {});

}  // namespace kova::client
