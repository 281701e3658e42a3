/*
 * Solves hand joint angles from EMF pose arrays in a task of its own, and builds two further
 * handlers that emit hand skeletons and tip poses. The three meet in a snapshot share looked up by
 * device serial number: the angle step is built with it, and the snapshot handlers take the newest
 * unseen entry from it when a sample arrives. Only the angle task keeps the parameter store,
 * because it needs the generation and the model for later frames; the snapshot handlers let it go
 * once they have the share.
 */
#include "kova/algorithms/fk_snapshot_share.hpp"
#include "kova/algorithms/hand_joint_angles_step.hpp"
#include "kova/glove/shared.hpp"
#include "kova/sdk/glove_handlers.hpp"
#include "task_io.hpp"

namespace kova::sdk::glove {

namespace {

using client::LogLevel;
constexpr std::string_view kAnglesTarget = "kova_sdk::devices::kova_glove::handlers::hand_joint_angles";

rt::Task<void> hand_joint_angles_task(algorithms::HandJointAnglesStep step, bool right, SampleReceiver in, ParamStorePtr store,
                                      SampleSender out) {
    // Hands out a copy of the text, so the step does not depend on a cache entry staying alive.
    // The reference captures hold because right and store are parameters kept in the coroutine
    // frame.
    const algorithms::HandJointAnglesStep::ModelSource model = [&] { return *hand_model(*store, right); };
    IdleWait idle;
    for (;;) {
        // Checked on each pass, also after a quiet wait, so the task ends even when no input
        // arrives that would make a send fail.
        if (out.receiver_count() == 0) break;
        auto waited = co_await idle.next(in);
        if (!waited) continue;  // quiet input: look at the output again
        auto& r = *waited;
        if (!r) {
            // Lag means messages were lost but the stream goes on; any other error ends the task.
            if (r.error().is_lagged()) {
                client::log(LogLevel::Warn, kAnglesTarget, "hand_joint_angles handler lagged {} messages", r.error().lagged);
                continue;
            }
            client::log(LogLevel::Debug, kAnglesTarget, "hand_joint_angles handler: source closed");
            break;
        }
        // Frames that queued up during the last solve are stale: only the newest is solved. The
        // others still tell the solver's jump test where the fingers were, or a bad frame between
        // two solves would go unnoticed there and leave its angles on a still hand.
        EncodedSample sample = std::move(*r);
        // With A, B and C queued, A came from the wait; the drain notes A, then B, and leaves C to
        // be solved. An error from try_recv only ends the drain, and the sample in hand is still
        // used.
        for (;;) {
            auto more = in.try_recv();
            if (!more) break;
            if (auto stale = detail::decode<core::schemas::EmfPoseArray>(sample)) step.note_skipped(*stale);
            sample = std::move(*more);
        }
        auto frame = detail::decode<core::schemas::EmfPoseArray>(sample);
        if (!frame) {
            client::log(LogLevel::Warn, kAnglesTarget, "hand_joint_angles: failed to deserialize EmfPoseArray: {}",
                        core::to_string(frame.error()));
            continue;
        }
        // The generation is read anew for each frame, and the model goes in as a callback, so its
        // text is fetched only if the step asks for it.
        auto angles = step.process(*frame, store->generation.load(), model);
        if (!angles) continue;
        // Leaves by break, like the other exits, so that finish below still runs.
        if (!out.send(detail::encode(*angles))) break;
    }
    // Only this task's own entry goes: after a reconnect a newer task's entry stays.
    step.finish();
}

// Declared without a body, so a frame type that has no texts of its own fails to compile.
template <class Frames>
struct SnapshotTexts;
template <>
struct SnapshotTexts<algorithms::HandSkeletonFrames> {
    static constexpr HandlerTexts texts{"kova_sdk::devices::kova_glove::handlers::hand_skeleton", "hand_skeleton handler",
                                        "hand_skeleton handler lagged {} messages", "hand_skeleton handler: source closed"};
};
template <>
struct SnapshotTexts<algorithms::TipPosesFrames> {
    static constexpr HandlerTexts texts{"kova_sdk::devices::kova_glove::handlers::tip_poses", "tip_poses handler",
                                        "tip_poses handler lagged {} messages", "tip_poses handler: source closed"};
};

// hand_skeleton and tip_poses: each trigger emits the newest unseen snapshot, or nothing.
template <class Frames>
SdkResult<SampleReceiver> start_snapshot_handler(SampleReceiver input, ParamStorePtr store, const DepParams& dep_params,
                                                 const rt::Handle& runtime) {
    const bool right = decode_hand_side(dep_params_get(dep_params, "hand_side")).right();
    // Must come before the reset, since the serial number is read from the store.
    auto share = algorithms::fk_snapshot_share_for(store->device_sn);
    store.reset();
    // The sample's content is ignored, as its arrival is only the trigger. The frames object lives
    // in the mutable closure, so what it has already seen carries over to the next trigger.
    return spawn_handler(runtime, std::move(input), SnapshotTexts<Frames>::texts,
                         [frames = Frames(right), share = std::move(share)](const EncodedSample&) mutable -> std::optional<EncodedSample> {
                             auto msg = frames.next(*share);
                             if (!msg) return std::nullopt;
                             return detail::encode(*msg);
                         });
}

}  // namespace

SdkResult<SampleReceiver> new_hand_joint_angles_handler(SampleReceiver input, ParamStorePtr store, DepParams dep_params,
                                                        const rt::Handle& runtime) {
    const bool right = resolve_emf_tx_frame(dep_params_get(dep_params, "hand_side")).right;
    auto urdf = hand_model(*store, right);
    auto solver = algorithms::hand_solver_build(*urdf, right ? Handedness::Right : Handedness::Left);
    // A model no solver can be built from fails the call here, before a channel or task exists.
    if (!solver) return std::unexpected(std::move(solver.error()));
    const std::uint64_t generation = store->generation.load();
    algorithms::HandJointAnglesStep step(std::move(*solver), generation, store->device_sn,
                                         algorithms::fk_snapshot_share_for(store->device_sn));
    auto [tx, rx] = rt::broadcast::channel<EncodedSample>(kHandlerChannelCapacity);
    // Nobody holds a handle to the task: it ends by itself once the input closes or the receivers
    // are gone.
    runtime.spawn_detached(hand_joint_angles_task(std::move(step), right, std::move(input), std::move(store), std::move(tx)));
    // A structured binding is not moved implicitly on return, so the move is spelled out.
    return std::move(rx);
}

SdkResult<SampleReceiver> new_hand_skeleton_handler(SampleReceiver input, ParamStorePtr store, DepParams dep_params,
                                                    const rt::Handle& runtime) {
    return start_snapshot_handler<algorithms::HandSkeletonFrames>(std::move(input), std::move(store), dep_params, runtime);
}

SdkResult<SampleReceiver> new_tip_poses_handler(SampleReceiver input, ParamStorePtr store, DepParams dep_params,
                                                const rt::Handle& runtime) {
    return start_snapshot_handler<algorithms::TipPosesFrames>(std::move(input), std::move(store), dep_params, runtime);
}

}  // namespace kova::sdk::glove
