/*
 * Publishes the glove's coordinate frames in two ways. One handler turns each palm IMU sample into
 * a waist-to-wrist transform; the other runs a task on a one-second timer that sends the static
 * wrist transforms and reloads the hand model when the store's generation changes. Both take the
 * side and the frame names from hand_side once, at creation, so a different side needs a new
 * handler.
 */
#include "kova/glove/shared.hpp"
#include "kova/sdk/glove_handlers.hpp"
#include "task_io.hpp"

namespace kova::sdk::glove {

namespace {

using client::LogLevel;
// Little room is enough, because each message carries the full set of static transforms and the
// next tick sends it again.
constexpr std::size_t kTfStaticCapacity = 4;
constexpr std::string_view kTfTarget = "kova_sdk::devices::kova_glove::handlers::tf";
constexpr std::string_view kTfStaticTarget = "kova_sdk::devices::kova_glove::handlers::tf_static";

// Owned by the task alone once moved in, so it needs no lock. The transform belongs to
// loaded_generation, and the two change together.
struct TfStaticState {
    bool right = false;
    std::string wrist, emf_tx, palm_imu;
    algorithms::RigidTransform to_emf_tx;
    std::uint64_t loaded_generation = 0;
    // Set while the newest generation tried could not be loaded; it stops a retry on each tick.
    std::optional<std::uint64_t> failed_generation;
};

rt::Task<void> tf_static_task(TfStaticState st, ParamStorePtr store, SampleSender out) {
    auto ticks = rt::interval(std::chrono::milliseconds(1000));
    for (;;) {
        // The timer also paces the end of the task: a lost receiver is noticed at the send after
        // the next tick.
        co_await ticks.tick();
        const std::uint64_t g = store->generation.load();
        // Example: with 3 loaded, generation 4 triggers one attempt. If that fails, later ticks
        // skip 4 and the transform of 3 stays in use until the generation moves to 5. An empty
        // failed_generation differs from any number, so it blocks nothing.
        if (g != st.loaded_generation && st.failed_generation != g) {
            auto t = wrist_to_emf_tx(*store, st.right);
            if (t) {
                st.to_emf_tx = *t;
                st.loaded_generation = g;
                st.failed_generation.reset();
                client::log(LogLevel::Info, kTfStaticTarget, "tf_static: reloaded hand model for sn={} generation={}", store->device_sn, g);
            } else {
                st.failed_generation = g;
                client::log(LogLevel::Warn, kTfStaticTarget,
                            "tf_static: failed to reload hand model for sn={} generation={}, keeping previous model: {}", store->device_sn, g,
                            t.error().to_string());
            }
        }
        // Runs on every tick, also after a failed reload, and stamps the unchanged geometry with
        // the current time.
        const auto pair =
            algorithms::wrist_static_transforms(wall_clock_us(), st.wrist, st.emf_tx, st.palm_imu, st.to_emf_tx, st.right);
        core::schemas::FrameTransforms msg;
        msg.transforms.assign(pair.begin(), pair.end());
        if (!out.send(detail::encode(msg))) co_return;
    }
}

}  // namespace

core::schemas::FrameTransforms tf_frame(const core::schemas::ImuData& palm, bool right_hand, std::string_view wrist_frame,
                                        const sdk::SdkParamStore& store) {
    // The offsets are read from the store for each sample, so a changed value applies from the
    // next one on. A missing or malformed offset is passed as empty.
    const auto t = algorithms::waist_to_wrist(palm.orientation, right_hand, param_vec3(store, "visualization.waist_to_wrist_offset.position"),
                                              param_vec3(store, "visualization.waist_to_wrist_offset.rpy"));
    core::schemas::FrameTransform ft;
    // Carries the IMU sample's own time, not the time of sending, so the transform can be matched
    // with other data of that moment.
    ft.timestamp_us = palm.header.timestamp_us;
    ft.parent_frame_id = "waist";
    ft.child_frame_id = std::string(wrist_frame);
    ft.translation = t.translation;
    ft.rotation = {t.rotation[0], t.rotation[1], t.rotation[2], t.rotation[3]};
    core::schemas::FrameTransforms msg;
    msg.transforms.push_back(std::move(ft));
    return msg;
}

SdkResult<SampleReceiver> new_tf_handler(SampleReceiver input, ParamStorePtr store, DepParams dep_params, const rt::Handle& runtime) {
    // Points into dep_params, which this function owns by value, so it stays valid until the
    // return.
    const auto* value = dep_params_get(dep_params, "hand_side");
    const bool right = resolve_emf_tx_frame(value).right;
    // A missing or unusable side gives l_wrist, which agrees with the left default for the side
    // above.
    std::string wrist = side_frame_name(decode_hand_side(value), "r_wrist", "l_wrist", "l_wrist",
                                        {"tf handler: hand_side not available, falling back to \"l_wrist\"",
                                         "tf handler: failed to deserialize hand_side: {}, falling back to \"l_wrist\"",
                                         "tf handler: unknown hand_side \"{}\", falling back to \"l_wrist\""},
                                        kTfTarget);
    // The closure keeps the store alive, as tf_frame reads its parameters while the handler runs.
    return spawn_handler(runtime, std::move(input), {kTfTarget, "tf handler", "tf handler: lagged {} messages", "tf handler: source closed"},
                         [right, wrist = std::move(wrist), store = std::move(store)](const EncodedSample& sample) -> std::optional<EncodedSample> {
                             auto palm = detail::decode<core::schemas::ImuData>(sample);
                             if (!palm) {
                                 client::log(LogLevel::Warn, kTfTarget, "tf handler: deserialize error: {}", core::to_string(palm.error()));
                                 return std::nullopt;
                             }
                             // The closure is not mutable and keeps nothing between samples: each
                             // output depends on its own sample and the current parameters.
                             return detail::encode(tf_frame(*palm, right, wrist, *store));
                         });
}

// No input: the hub hands over a closed one; the task publishes on its own timer.
SdkResult<SampleReceiver> new_tf_static_handler(SampleReceiver input, ParamStorePtr store, DepParams dep_params,
                                                const rt::Handle& runtime) {
    { auto unused = std::move(input); }
    const auto* value = dep_params_get(dep_params, "hand_side");
    TfStaticState st;
    st.right = resolve_emf_tx_frame(value).right;
    // Decoded once and used for both names below, each with its own fallback and warning.
    const HandSide side = decode_hand_side(value);
    st.emf_tx = side_frame_name(side, "r_hand_emf_tx", "l_hand_emf_tx", "hand_emf_tx",
                                {"hand_side not available, falling back to \"hand_emf_tx\"",
                                 "Failed to deserialize hand_side: {}, falling back to \"hand_emf_tx\"",
                                 "Unknown hand_side value \"{}\", falling back to \"hand_emf_tx\""},
                                kTfStaticTarget);
    st.palm_imu = side_frame_name(side, "r_palm_imu_link", "l_palm_imu_link", "palm_imu_link",
                                  {"hand_side not available, falling back to \"palm_imu_link\"",
                                   "Failed to deserialize hand_side: {}, falling back to \"palm_imu_link\"",
                                   "Unknown hand_side value \"{}\", falling back to \"palm_imu_link\""},
                                  kTfStaticTarget);
    // Chosen from the resolved side rather than through side_frame_name, so a missing side gives
    // l_wrist without a further warning.
    st.wrist = st.right ? "r_wrist" : "l_wrist";
    // Read before the model: a key changed during the load then shows as a newer generation.
    st.loaded_generation = store->generation.load();
    auto t = wrist_to_emf_tx(*store, st.right);
    // A first load that fails means no handler, because there is no earlier transform to publish.
    // Once the task runs, a failed reload keeps the last one.
    if (!t) return std::unexpected(std::move(t.error()));
    st.to_emf_tx = *t;
    auto [tx, rx] = rt::broadcast::channel<EncodedSample>(kTfStaticCapacity);
    // The state and the store move into the detached task, which holds the only sender; when it
    // ends, the channel has no sender left.
    runtime.spawn_detached(tf_static_task(std::move(st), std::move(store), std::move(tx)));
    return std::move(rx);
}

}  // namespace kova::sdk::glove
