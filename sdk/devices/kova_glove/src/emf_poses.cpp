#include "kova/algorithms/emf_solver.hpp"
#include "kova/glove/shared.hpp"
#include "kova/sdk/glove_handlers.hpp"
#include "task_io.hpp"

namespace kova::sdk::glove {

namespace {

using client::LogLevel;
constexpr std::string_view kEmfPosesLog = "kova_sdk::devices::kova_glove::handlers::emf_poses";

struct EmfPosesStep {
    algorithms::EmfSolver solver;
    std::string frame;
    ParamStorePtr store;
    bool right = false;
    std::uint64_t divider = 1;
    std::uint64_t frames = 0;
    std::uint32_t since_read = 0;
    std::uint64_t generation = 0;  // of the store's hand model the solver tells sides by
    std::vector<core::schemas::EmfPose> poses = {};

    // The sides are told by where the wearer's hand reaches: the hand model the hand IK uses (a
    // calibrated one when set), followed when it changes. Only read: resolving it is the IK's.
    void follow_hand_model() {
        generation = store->generation.load();
        auto reach = algorithms::coil_reach_for(hand_model_peek(*store, right, "emf_poses"), right);
        if (!reach) {
            client::log(LogLevel::Warn, kEmfPosesLog, "emf_poses: hand model unusable for the coil sides ({}); keeping the last one",
                        reach.error());
            return;
        }
        solver.set_hand_model(std::move(*reach));
    }

    std::optional<EncodedSample> operator()(const EncodedSample& sample) {
        // Re-read on every 10th received sample, undecodable ones included.
        if (++since_read > 9) {
            since_read = 0;
            const std::uint64_t d = param_rate_divider(*store);
            if (d != divider) {
                client::log(LogLevel::Info, kEmfPosesLog, "emf_poses rate divider: {} -> {}", divider, d);
                divider = d;
            }
            if (store->generation.load() != generation) follow_hand_model();
        }
        auto raw = detail::decode<core::schemas::EmfRawData>(sample);
        if (!raw) {
            client::log(LogLevel::Warn, kEmfPosesLog, "Failed to deserialize EmfRawData: {}", core::to_string(raw.error()));
            return std::nullopt;
        }
        // Solved on every frame, published or not, so the solver's continuity follows the stream.
        solver.solve_into(raw->data, poses);
        if (++frames % divider != 0) return std::nullopt;
        core::schemas::EmfPoseArray msg;
        msg.header.seq = raw->header.seq;
        msg.header.timestamp_us = raw->header.timestamp_us;
        msg.header.frame_id = frame;
        msg.poses = poses;
        return detail::encode(msg);
    }
};

}  // namespace

// Like every handler, the task ends once its output has no receiver: solving on for nobody while
// the raw stream is held elsewhere (a recording) would leave one more task per later subscription.
SdkResult<SampleReceiver> new_emf_poses_handler(SampleReceiver input, ParamStorePtr store, DepParams dep_params,
                                                const rt::Handle& runtime) {
    const auto* calib_bytes = dep_params_get(dep_params, "emf_calib_data");
    if (!calib_bytes) return std::unexpected(SdkError::internal("Missing emf_calib_data in dep_params"));
    auto calib = core::decode_postcard<core::schemas::EmfCalibrationData>(std::span<const std::uint8_t>(*calib_bytes));
    if (!calib) {
        return std::unexpected(
            SdkError::internal("Failed to deserialize EmfCalibrationData: " + std::string(core::to_string(calib.error()))));
    }
    auto side = resolve_emf_tx_frame(dep_params_get(dep_params, "hand_side"), kEmfPosesLog);
    EmfPosesStep step{algorithms::EmfSolver(std::move(*calib), side.right), std::move(side.frame), store, side.right};
    step.divider = param_rate_divider(*store);
    step.follow_hand_model();
    return spawn_handler(runtime, std::move(input),
                         {kEmfPosesLog, "EMF poses handler", "EMF poses handler lagged {} messages", "EMF poses handler: source closed"},
                         std::move(step));
}

}  // namespace kova::sdk::glove
