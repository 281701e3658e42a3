/*
 * Turns the latest contact scores of one device into an encoded contact map. The factory runs a
 * step in a draining loop, and each received sample merely wakes process(). That takes the scores
 * from the shared map filled by the residual step, refuses old or wrongly sized ones, follows
 * calibration changes and then decides. Thresholds and decision counters live in the step and
 * carry over from call to call.
 */
#include "kova/client/log.hpp"
#include "kova/core/postcard.hpp"
#include "kova/sdk/glove_tactile.hpp"

namespace kova::sdk::glove {
namespace {

using client::LogLevel;
using client::log;
namespace alg = algorithms;
namespace schemas = core::schemas;

constexpr std::string_view kTactileBinaryLog = "kova_sdk::devices::kova_glove::handlers::tactile_binary";

}  // namespace

TactileBinaryStep::TactileBinaryStep(std::string sn, ParamStorePtr store, alg::MonotonicClock clock)
    : sn_(std::move(sn)), store_(std::move(store)), clock_(std::move(clock)) {
    const auto dir = alg::read_model_dir_param(*store_);
    auto [cal, incompatible] = alg::load_contact_calibration(dir, sn_);
    z_threshold_ = std::move(cal.z_threshold);
    thr_scale_user_ = cal.thr_scale_user;
    incompatible_ = incompatible;
    fingerprint_ = alg::new_model_files_fingerprint(dir);
}

std::optional<Bytes> TactileBinaryStep::process() {
    const auto [scores, stored] = alg::latest_contact_scores().get_held(sn_);
    // Below, the scores' timestamp is passed both as the held value's and as the reference, a
    // difference of zero, so it is the time since storing, limited by kHeldWithinUs, that tells
    // old scores.
    if (!scores) return std::nullopt;
    // Scores left from a residual task that stopped, or from before this task got to run.
    if (!alg::held_is_current({scores->header.timestamp_us, stored}, scores->header.timestamp_us, alg::clock_now(clock_),
                              {.arrival_within_us = alg::LatestContactScores::kHeldWithinUs}))
        return std::nullopt;
    if (!alg::tactile_length_check(alg::tactile_length_states(), "tactile_binary", 0x8101, scores->data.size(), sn_))
        return std::nullopt;
    // This must stay ahead of the incompatible_ test: after an incompatible calibration every call
    // would otherwise return early and a corrected file would never be loaded.
    if (auto dir = alg::check_model_reload(fingerprint_, *store_)) {
        auto [cal, incompatible] = alg::load_contact_calibration(*dir, sn_);
        z_threshold_ = std::move(cal.z_threshold);
        thr_scale_user_ = cal.thr_scale_user;
        incompatible_ = incompatible;
        // Counters built up under the old thresholds must not count towards decisions under the
        // new ones.
        decision_.reset_counters();
        log(LogLevel::Info, kTactileBinaryLog, "tactile_binary: reloaded calibration for sn={} from {}", sn_,
            alg::debug_dir_text(*dir));
    }
    if (incompatible_) return std::nullopt;
    const float sensitivity = sensitivity_.next(*store_);
    schemas::TactileBinary out;
    // The header comes from the scores, not from the waking sample, so the output carries the
    // timestamp of the frame it was decided on.
    out.header = scores->header;
    out.data = alg::contact_decision(scores->data, z_threshold_, thr_scale_user_, sensitivity, decision_);
    return core::postcard_to_vec(out);
}

// The residual sample is only a trigger: the scores come from the shared map.
SdkResult<SampleReceiver> new_tactile_binary_handler(SampleReceiver input, ParamStorePtr store, DepParams,
                                                     const rt::Handle& runtime) {
    auto [tx, rx] = rt::broadcast::channel<EncodedSample>(kHandlerChannelCapacity);
    // With three samples queued the loop calls the step once, which is enough because the step
    // reads the map and not the sample.
    runtime.spawn_detached(run_draining_loop(
        std::move(input), std::move(tx), "tactile_binary", kTactileBinaryLog,
        [step = TactileBinaryStep(store->device_sn, store)](const EncodedSample&) mutable -> std::optional<EncodedSample> {
            auto out = step.process();
            if (!out) return std::nullopt;
            return make_sample(std::move(*out));
        }));
    // A structured binding is not moved implicitly by a return, hence the explicit move.
    return std::move(rx);
}

}  // namespace kova::sdk::glove
