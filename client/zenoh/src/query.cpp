#include "kova/client/zenoh/query.hpp"

namespace kova::client {

namespace {
auto reply_channel(std::string_view key) {
    auto [tx, rx] = rt::mpsc::unbounded_channel<zenoh::Reply>();
    // A query of one exact key takes only answers under that key: one under a wildcard comes from
    // a peer that declared it for another device and would answer for every one.
    const bool exact = key.find_first_of("*$") == std::string_view::npos;
    // The sender lives in zenoh's callback context; releasing it at the query's end closes rx.
    auto on_reply = [tx = std::move(tx), exact, key = std::string(key)](zenoh::Reply r) {
        if (exact && r.ok && r.key != key) return;
        (void)tx.try_send(std::move(r));
    };
    return std::pair{std::move(on_reply), std::move(rx)};
}
}  // namespace

zenoh::Result<rt::mpsc::Receiver<zenoh::Reply>> zenoh_start_get(const zenoh::Session& s, std::string_view key,
                                                                const zenoh::GetOptions& options) {
    auto [on_reply, rx] = reply_channel(key);
    if (auto r = s.get(key, options, std::move(on_reply)); !r) return std::unexpected(r.error());
    return std::move(rx);
}

zenoh::Result<rt::mpsc::Receiver<zenoh::Reply>> zenoh_start_liveliness_get(const zenoh::Session& s,
                                                                           std::string_view key,
                                                                           std::chrono::milliseconds timeout) {
    auto [on_reply, rx] = reply_channel(key);
    if (auto r = s.liveliness_get(key, timeout, std::move(on_reply)); !r) return std::unexpected(r.error());
    return std::move(rx);
}

rt::Task<zenoh::Result<std::vector<zenoh::Reply>>> zenoh_get_all(zenoh::Session s, std::string key,
                                                                 zenoh::GetOptions options) {
    auto rx = zenoh_start_get(s, key, options);
    if (!rx) co_return std::unexpected(rx.error());
    std::vector<zenoh::Reply> out;
    while (auto r = co_await rx->recv()) out.push_back(std::move(*r));
    co_return out;
}

rt::Task<zenoh::Result<std::optional<zenoh::Reply>>> zenoh_get_first(zenoh::Session s, std::string key,
                                                                     zenoh::GetOptions options) {
    auto rx = zenoh_start_get(s, key, options);
    if (!rx) co_return std::unexpected(rx.error());
    co_return co_await rx->recv();
}

}  // namespace kova::client
