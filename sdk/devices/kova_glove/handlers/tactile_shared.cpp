/*
 * Empties a receiver's queue without waiting: given A with B and C queued it returns C, and with
 * nothing queued it returns A.
 */
#include "kova/client/log.hpp"
#include "kova/sdk/glove_tactile.hpp"

namespace kova::sdk::glove {

EncodedSample drain_newest(SampleReceiver& input, EncodedSample held, std::string_view handler,
                           std::string_view target) {
    for (;;) {
        auto next = input.try_recv();
        if (next) {
            held = std::move(*next);
            continue;
        }
        // Empty and closed both end the drain, so the held sample is still processed before the
        // caller meets the closed input.
        if (next.error().kind != rt::broadcast::TryRecvError::Lagged) return held;
        client::log(client::LogLevel::Warn, target, "{} handler lagged {} messages while draining", handler,
                    next.error().lagged);
    }
}

}  // namespace kova::sdk::glove
