/*
 * Turns a schema id known only at run time into a typed subscription wrapped as a FrameSource.
 * Both factories go through visit_recordable, which calls a templated lambda with the matching
 * message type; the lambda subscribes and passes the result to counted, which ties it to the
 * channel's loss counter.
 */
#include <algorithm>

#include "forwarder.hpp"
#include "kova/core/schemas.hpp"
#include "kova/sdk/device.hpp"

namespace kova::recording {

namespace {

template <class T>
constexpr bool recordable_v = std::find(kNotRecordable.begin(), kNotRecordable.end(), client::schema_id_of<T>()) ==
                              kNotRecordable.end();

// Calls f.template operator()<T>() for a recordable identifier; false for any other.
template <class F>
bool visit_recordable(std::uint16_t schema_id, F&& f) {
    bool found = false;
    core::schemas::visit_schema_id(schema_id, [&]<class T>() {
        // Decided at compile time, so f is never instantiated for a type listed in kNotRecordable.
        // Such an id leaves found false.
        if constexpr (recordable_v<T>) {
            found = true;
            f.template operator()<T>();
        }
    });
    return found;
}

// The hub reference is taken from the subscription before it is moved into the source. Without a
// loss counter, nothing is registered upstream.
template <class T>
FrameSource counted(sdk::Subscription<T> sub, const LossCounter& lost) {
    // Lost on the subscription's own receiver (counted by the source), and lost by the hub's
    // forwarder before it.
    if (lost) sdk::count_upstream_losses(sub.hub_reference(), ChannelLoss::upstream_counter(lost));
    return make_frame_source<T>(std::move(sub), lost);
}

}  // namespace

bool is_recordable(std::uint16_t schema_id) noexcept {
    // The empty lambda does no work; just the visitor's return value matters.
    return visit_recordable(schema_id, []<class>() {});
}

Result<FrameSource> create_device_recording_subscription(const sdk::Device& device, std::uint16_t schema_id,
                                                         std::string_view path, const LossCounter& lost) {
    // Stays empty if no recordable type matched, which keeps an unsupported id apart from a
    // subscription that was tried and failed.
    std::optional<Result<FrameSource>> out;
    visit_recordable(schema_id, [&]<class T>() {
        auto sub = sdk::subscribe_typed<T>(device, path);
        if (!sub) out.emplace(std::unexpected(RecordingError::encode(sub.error().to_string())));
        else out.emplace(counted<T>(std::move(*sub), lost));
    });
    if (!out) {
        client::log(client::LogLevel::Error, kSchemaDispatchLog, "Unsupported schema ID for recording subscription schema_id={}",
                    schema_id);
        return std::unexpected(RecordingError::unsupported_schema(schema_id));
    }
    return std::move(*out);
}

// Same path as the device variant, but subscribes without a device; a failed subscription likewise
// comes back as an encode error carrying the SDK's text.
Result<FrameSource> create_global_recording_subscription(std::uint16_t schema_id, std::string_view path,
                                                         const LossCounter& lost) {
    std::optional<Result<FrameSource>> out;
    visit_recordable(schema_id, [&]<class T>() {
        auto sub = sdk::subscribe_global_typed<T>(path);
        if (!sub) out.emplace(std::unexpected(RecordingError::encode(sub.error().to_string())));
        else out.emplace(counted<T>(std::move(*sub), lost));
    });
    if (!out) {
        client::log(client::LogLevel::Error, kSchemaDispatchLog,
                    "Unsupported schema ID for global recording subscription schema_id={}", schema_id);
        return std::unexpected(RecordingError::unsupported_schema(schema_id));
    }
    return std::move(*out);
}

}  // namespace kova::recording
