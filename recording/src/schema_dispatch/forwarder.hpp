// The forwarder of one message type: each call reads the subscription's next sample and writes it
// as the frame's compact JSON.
#pragma once

#include <memory>
#include <string>

#include "kova/client/encode.hpp"
#include "kova/client/log.hpp"
#include "kova/json/writer.hpp"
#include "kova/recording/schema_dispatch.hpp"
#include "kova/sdk/subscription.hpp"

namespace kova::recording {

template <class T>
rt::Task<FrameResult> next_frame(sdk::Subscription<T>& sub) {
    auto value = co_await sub.recv();
    if (!value) {
        const auto kind = value.error().kind();
        if (kind == sdk::SdkError::Kind::Disconnected || kind == sdk::SdkError::Kind::StreamClosed)
            co_return FrameResult(std::nullopt);
        std::string text = value.error().to_string();
        client::log(client::LogLevel::Warn, kSchemaDispatchLog, "Subscription recv error schema_id={} error={}",
                    client::schema_id_of<T>(), text);
        co_return std::unexpected(RecordingError::encode(std::move(text)));
    }
    // The writer appends to a text; the frame owns bytes. One copy of a few KB per sample.
    std::string out;
    out.reserve(128);
    json::write_value(out, *value);
    FrameBytes frame;
    frame.reserve(std::max<std::size_t>(out.size(), 128));
    frame.assign(out.begin(), out.end());
    co_return FrameResult(std::move(frame));
}

// The subscription lives on the heap so a read in flight keeps its reference when the function
// object itself is moved.
template <class T>
NextFrameFn make_next_frame_fn(sdk::Subscription<T> sub) {
    return [s = std::make_unique<sdk::Subscription<T>>(std::move(sub))]() -> rt::Task<FrameResult> {
        return next_frame<T>(*s);
    };
}

}  // namespace kova::recording
