// Zenoh gets on the async runtime: replies flow into a channel that closes when the query ends.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kova/rt/rt.hpp"
#include "kova/zenoh/zenoh.hpp"

namespace kova::client {

// Starts a get; the receiver yields each reply and ends once the query is over.
zenoh::Result<rt::mpsc::Receiver<zenoh::Reply>> zenoh_start_get(const zenoh::Session& s, std::string_view key,
                                                                const zenoh::GetOptions& options);
// Starts a liveliness query (timeout 0: the session's default).
zenoh::Result<rt::mpsc::Receiver<zenoh::Reply>> zenoh_start_liveliness_get(const zenoh::Session& s,
                                                                           std::string_view key,
                                                                           std::chrono::milliseconds timeout);

// Every reply of a get, once the query is over.
rt::Task<zenoh::Result<std::vector<zenoh::Reply>>> zenoh_get_all(zenoh::Session s, std::string key,
                                                                 zenoh::GetOptions options);
// The first reply of a get, or nullopt when the query ended without one. The rest are dropped.
rt::Task<zenoh::Result<std::optional<zenoh::Reply>>> zenoh_get_first(zenoh::Session s, std::string key,
                                                                     zenoh::GetOptions options);

}  // namespace kova::client
