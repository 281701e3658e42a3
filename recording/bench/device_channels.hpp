// Recording set-up shared by the benchmarks that record a native device's streams.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kova/recording/engine.hpp"
#include "kova/recording/schema_dispatch.hpp"
#include "kova/sdk/device.hpp"

namespace kova::recording::bench {

// One device-scope channel per (path, schema id) of device `sn`, lz4-compressed.
inline RecordingConfig device_channels(const std::string& sn,
                                       const std::vector<std::pair<std::string, std::uint16_t>>& paths) {
    RecordingConfig cfg;
    cfg.compression = Compression::Lz4;
    for (const auto& [path, schema] : paths) {
        ChannelSpec s;
        s.topic = sn + "/" + path;
        s.path = path;
        s.device_sn = sn;
        s.scope = ChannelScope::Device;
        s.schema_id = schema;
        cfg.channels.push_back(s);
    }
    return cfg;
}

// Subscriptions straight from `device` (which must outlive the recording), as the SDK opens them.
inline SubscriptionFactories device_factories(const sdk::Device& device) {
    SubscriptionFactories f;
    f.device = [d = &device](std::string_view, std::uint16_t id, std::string_view p, const LossCounter& lost) {
        return create_device_recording_subscription(*d, id, p, lost);
    };
    return f;
}

}  // namespace kova::recording::bench
