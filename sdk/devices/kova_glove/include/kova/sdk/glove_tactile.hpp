// The glove's host-computed tactile streams: contact residual, binary contact map, the tactile zones
// cache and the tactile point cloud on the posed hand mesh.
//
// Each handler is a per-sample step (decode, compute, encode; testable without channels) run by a
// task loop; the factories (kova/sdk/glove_handlers.hpp) start them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kova/algorithms/clock.hpp"
#include "kova/algorithms/contact_baseline.hpp"
#include "kova/algorithms/tactile_point_cloud.hpp"
#include "kova/algorithms/tactile_state.hpp"
#include "kova/client/log.hpp"
#include "kova/core/postcard.hpp"
#include "kova/sdk/glove_handlers.hpp"
#include "kova/sdk/virtual_handler.hpp"

namespace kova::sdk::glove {

using Bytes = std::vector<std::uint8_t>;

// tactile (TactileFrame) -> TactileResidual, storing the frame's contact scores for tactile_binary.
class TactileResidualStep {
public:
    // clock: the host's monotonic clock, which dates the hand state (kHeldValueUses).
    TactileResidualStep(std::string sn, ParamStorePtr store, algorithms::MonotonicClock clock = {});

    std::optional<Bytes> process(std::span<const std::uint8_t> sample);

    const std::string& sn() const noexcept { return sn_; }
    bool incompatible() const noexcept { return incompatible_; }
    const algorithms::ContactBaseline& model() const noexcept { return model_; }

private:
    void time_step(std::chrono::steady_clock::duration d);

    std::string sn_;
    ParamStorePtr store_;
    algorithms::ContactBaseline model_;
    bool incompatible_ = false;
    algorithms::ModelFilesFingerprint fingerprint_;
    algorithms::MonotonicClock clock_;
    std::uint64_t step_sum_us_ = 0;
    std::uint64_t step_max_us_ = 0;
    std::uint32_t steps_ = 0;
};

// tactile_residual (as a trigger) -> TactileBinary from the newest stored contact scores.
class TactileBinaryStep {
public:
    TactileBinaryStep(std::string sn, ParamStorePtr store, algorithms::MonotonicClock clock = {});

    std::optional<Bytes> process();

    bool incompatible() const noexcept { return incompatible_; }

private:
    std::string sn_;
    ParamStorePtr store_;
    std::vector<float> z_threshold_;
    float thr_scale_user_ = 1.0f;
    bool incompatible_ = false;
    algorithms::ModelFilesFingerprint fingerprint_;
    algorithms::ContactDecisionState decision_;
    algorithms::SensitivityReader sensitivity_;
    algorithms::MonotonicClock clock_;
};

// tactile_zones -> the valid frames, cached per device (with the time each arrived, by `clock`)
// and republished.
class TactileZonesCacheStep {
public:
    explicit TactileZonesCacheStep(std::string sn, algorithms::MonotonicClock clock = {})
        : sn_(std::move(sn)), clock_(std::move(clock)) {}
    std::optional<Bytes> process(std::span<const std::uint8_t> sample);

private:
    std::string sn_;
    algorithms::MonotonicClock clock_;
};

// hand_skeleton -> PointCloud of the 526 taxels with the best-matching cached zones frame among
// those that arrived recently (by `clock`).
class TactilePointCloudStep {
public:
    TactilePointCloudStep(std::string sn, bool right_hand, algorithms::MonotonicClock clock = {})
        : sn_(std::move(sn)), cloud_(right_hand), clock_(std::move(clock)) {
        cloud_.set_clock(clock_);
    }
    std::optional<Bytes> process(std::span<const std::uint8_t> sample);

private:
    std::string sn_;
    algorithms::TactilePointCloud cloud_;
    algorithms::MonotonicClock clock_;
};

// ---- tasks ----

// The sample as a T; one that does not decode is logged as "<handler>: failed to deserialize <type>: ..."
// and dropped.
template <class T>
std::optional<T> decode_or_warn(std::span<const std::uint8_t> sample, std::string_view target, std::string_view handler,
                                std::string_view type) {
    auto v = core::decode_postcard<T>(sample);
    if (!v) {
        client::log(client::LogLevel::Warn, target, "{}: failed to deserialize {}: {}", handler, type,
                    core::to_string(v.error()));
        return std::nullopt;
    }
    return std::move(*v);
}

// The newest item queued behind `first`, draining the receiver without waiting; lags met on the way
// are logged as "<handler> handler lagged {} messages while draining".
EncodedSample drain_newest(SampleReceiver& input, EncodedSample first, std::string_view handler,
                           std::string_view target);

// The loop of a handler that only ever processes the newest queued sample: receive, drain, step,
// publish, until the input closes or the output has no receiver (looked at between samples too, so
// a quiet input does not keep the task alive). step(const EncodedSample&) -> optional<EncodedSample>.
template <class Step>
rt::Task<void> run_draining_loop(SampleReceiver input, SampleSender output, std::string_view handler,
                                 std::string_view target, Step step) {
    IdleWait idle;
    for (;;) {
        if (output.receiver_count() == 0) co_return;
        auto waited = co_await idle.next(input);
        if (!waited) continue;
        auto& item = *waited;
        if (!item) {
            if (item.error().is_lagged()) {
                client::log(client::LogLevel::Warn, target, "{} handler lagged {} messages", handler,
                            item.error().lagged);
                continue;
            }
            client::log(client::LogLevel::Debug, target, "{} handler: source closed", handler);
            co_return;
        }
        const EncodedSample sample = drain_newest(input, std::move(*item), handler, target);
        auto out = step(sample);
        if (out && !output.send(std::move(*out))) co_return;
    }
}

}  // namespace kova::sdk::glove
