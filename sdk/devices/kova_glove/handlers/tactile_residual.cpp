/*
 * Computes the contact residual of each processed tactile frame and leaves the matching contact
 * scores in a shared map for the binary step. A frame is decoded, checked for length, paired with
 * the hand's current joint angles and run through the contact model. The scores are stored first
 * and the residual is returned for sending afterwards. The map entry lives no longer than the
 * task, through a guard held by the loop's step.
 */
#include "kova/algorithms/fk_snapshot_share.hpp"
#include "kova/client/log.hpp"
#include "kova/core/postcard.hpp"
#include "kova/sdk/glove_tactile.hpp"

namespace kova::sdk::glove {
namespace {

using client::LogLevel;
using client::log;
namespace alg = algorithms;
namespace schemas = core::schemas;

constexpr std::string_view kTactileResidualLog = "kova_sdk::devices::kova_glove::handlers::tactile_residual";
constexpr std::uint32_t kTimingWindow = 120;

}  // namespace

TactileResidualStep::TactileResidualStep(std::string sn, ParamStorePtr store, alg::MonotonicClock clock)
    : sn_(std::move(sn)), store_(std::move(store)), model_(alg::ContactBaseline::defaults()), clock_(std::move(clock)) {
    const auto dir = alg::read_model_dir_param(*store_);
    auto [model, incompatible] = alg::load_contact_model(dir, sn_);
    model_ = std::move(model);
    incompatible_ = incompatible;
    fingerprint_ = alg::new_model_files_fingerprint(dir);
}

// Gathers durations in back-to-back windows of kTimingWindow steps and logs once per window. The
// division drops the fraction: a sum of 150059 us over 120 steps is logged as 1250 us.
void TactileResidualStep::time_step(std::chrono::steady_clock::duration d) {
    const auto us = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
    step_sum_us_ += us;
    step_max_us_ = std::max(step_max_us_, us);
    if (++steps_ < kTimingWindow) return;
    log(LogLevel::Info, kTactileResidualLog, "tactile_residual step timing (n={}): avg={}us max={}us", kTimingWindow,
        step_sum_us_ / kTimingWindow, step_max_us_);
    step_sum_us_ = step_max_us_ = 0;
    steps_ = 0;
}

std::optional<Bytes> TactileResidualStep::process(std::span<const std::uint8_t> sample) {
    auto frame = decode_or_warn<schemas::TactileFrame>(sample, kTactileResidualLog, "tactile_residual", "TactileFrame");
    if (!frame) return std::nullopt;
    // A frame of the wrong length stops here, before it can touch the model's history or the
    // stored scores.
    if (!alg::tactile_length_check(alg::tactile_length_states(), "tactile", 0x0100, frame->data.size(), sn_))
        return std::nullopt;

    // The reference keeps the angles alive while this frame uses them.
    const auto held = alg::LatestJointAngles::instance().get_held(sn_);
    const auto q = alg::current_hand_state(held.angles.get(), frame->header.timestamp_us, held.stored, alg::clock_now(clock_));

    // Checked before incompatible_ is tested, so that a replaced model file can bring a stopped
    // step back to work.
    if (auto dir = alg::check_model_reload(fingerprint_, *store_)) {
        auto [model, incompatible] = alg::load_contact_model(*dir, sn_);
        model_ = std::move(model);
        incompatible_ = incompatible;
        log(LogLevel::Info, kTactileResidualLog, "tactile_residual: reloaded contact model for sn={} from {}", sn_,
            alg::debug_dir_text(*dir));
    }
    // Returning here also leaves the scores map alone, so the binary step falls silent once the
    // last entry exceeds its age limit.
    if (incompatible_) return std::nullopt;

    const auto start = std::chrono::steady_clock::now();
    std::vector<float> residual, scores;
    if (q) {
        // The model takes seconds: a timestamp of 2500000 us becomes 2.5. The double keeps
        // neighbouring microseconds apart at large timestamps, where a float would merge them.
        std::tie(residual, scores) = model_.step(frame->data, *q, static_cast<double>(frame->header.timestamp_us) * 1e-6);
    } else {
        // Without a current hand state the history is dropped, so the next frame that has one is
        // not related to a pose from before the gap. Residual and scores are then the same values.
        model_.reset_hand_state_history();
        residual = alg::no_hand_state_output(frame->data);
        scores = residual;
    }
    time_step(std::chrono::steady_clock::now() - start);

    // Stored before the residual is sent, so a tactile_binary task woken by it finds this frame's scores.
    auto stored = std::make_shared<schemas::TactileResidual>();
    // Copied here because the header is moved into the output further down; swapping the two would
    // store a moved-from header.
    stored->header = frame->header;
    stored->data = std::move(scores);
    alg::latest_contact_scores().store(sn_, std::move(stored), alg::clock_now(clock_));

    schemas::TactileResidual out;
    out.header = std::move(frame->header);
    out.data = std::move(residual);
    return core::postcard_to_vec(out);
}

// The scores entry goes with the task: a tactile_binary task must not keep deciding on a stale
// frame. The loop's step owns this; the entry is removed when the loop's frame is destroyed.
struct ScoresEntryGuard {
    // An owned copy, so the key is still valid in the destructor whatever has become of the store.
    std::string sn;
    ~ScoresEntryGuard() { alg::latest_contact_scores().remove(sn); }
};

SdkResult<SampleReceiver> new_tactile_residual_handler(SampleReceiver input, ParamStorePtr store, DepParams,
                                                       const rt::Handle& runtime) {
    // Held by shared_ptr so that copying or moving the step's closure cannot run the destructor
    // early; the entry is removed once, when the last owner goes.
    auto guard = std::make_shared<ScoresEntryGuard>(store->device_sn);
    auto [tx, rx] = rt::broadcast::channel<EncodedSample>(kHandlerChannelCapacity);
    // Draining means that under load the model skips frames, which is why each step is given the
    // frame's own time.
    runtime.spawn_detached(run_draining_loop(
        std::move(input), std::move(tx), "tactile_residual", kTactileResidualLog,
        [step = TactileResidualStep(store->device_sn, store), guard = std::move(guard)](
            const EncodedSample& in) mutable -> std::optional<EncodedSample> {
            auto out = step.process(*in);
            if (!out) return std::nullopt;
            return make_sample(std::move(*out));
        }));
    return std::move(rx);
}

}  // namespace kova::sdk::glove
