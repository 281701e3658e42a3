/*
 * Turns raw IMU samples into fused ones, one output at most for each input. A sample is decoded,
 * given its arrival time and passed to a complementary filter whose state lives in the handler's
 * closure, so results depend on the order of the samples.
 */
#include <chrono>

#include "kova/algorithms/imu_fusion.hpp"
#include "kova/glove/shared.hpp"
#include "kova/sdk/glove_handlers.hpp"
#include "task_io.hpp"

namespace kova::sdk::glove {

namespace {
constexpr std::string_view kImuDataLog = "kova_sdk::devices::kova_glove::handlers::imu_fusion";
}

SdkResult<SampleReceiver> new_imu_data_handler(SampleReceiver input, ParamStorePtr store, DepParams, const rt::Handle& runtime) {
    // No parameter is used here, so the handler does not keep the store alive.
    store.reset();
    return spawn_handler(runtime, std::move(input),
                         {kImuDataLog, "imu_data handler", "imu_data handler: lagged {} messages", "imu_data handler: source closed"},
                         [filter = algorithms::ImuComplementaryFilter()](const EncodedSample& sample) mutable -> std::optional<EncodedSample> {
                             // A sample that fails to decode is dropped before the filter sees it,
                             // which leaves the filter's state as it was.
                             auto imu = detail::decode<core::schemas::ImuData>(sample);
                             if (!imu) {
                                 client::log(client::LogLevel::Warn, kImuDataLog, "imu_data handler: failed to deserialize ImuData: {}",
                                             core::to_string(imu.error()));
                                 return std::nullopt;
                             }
                             // Where the numbers do not advance, its arrival tells lost samples from a clock step.
                             const auto arrival = std::chrono::steady_clock::now().time_since_epoch();
                             // Arrival is passed in whole microseconds of the steady clock, which
                             // does not jump when the wall clock is set: 2.5 ms becomes 2500.
                             auto fused = filter.update(
                                 *imu, static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(arrival).count()));
                             if (!fused) return std::nullopt;  // nothing good seen yet
                             return detail::encode(*fused);
                         });
}

}  // namespace kova::sdk::glove
