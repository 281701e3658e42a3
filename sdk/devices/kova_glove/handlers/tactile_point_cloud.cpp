/*
 * Places tactile zones on the posed hand, driven by the skeleton stream. Each skeleton is decoded,
 * paired by its timestamp with a zones frame from the shared cache, and built into an encoded
 * cloud. The cache is filled by a separate task under the same serial number, so without that task
 * nothing comes out.
 */
#include "kova/client/log.hpp"
#include "kova/core/postcard.hpp"
#include "kova/glove/shared.hpp"
#include "kova/sdk/glove_tactile.hpp"

namespace kova::sdk::glove {
namespace {

using client::LogLevel;
using client::log;
namespace alg = algorithms;
namespace schemas = core::schemas;

constexpr std::string_view kTactilePointCloudLog = "kova_sdk::devices::kova_glove::handlers::tactile_point_cloud";

}  // namespace

std::optional<Bytes> TactilePointCloudStep::process(std::span<const std::uint8_t> sample) {
    auto skeleton = decode_or_warn<schemas::HandSkeleton>(sample, kTactilePointCloudLog, "tactile_point_cloud", "HandSkeleton");
    if (!skeleton) return std::nullopt;
    const std::uint64_t ts = skeleton->header.timestamp_us;
    // Two time bases are in use: the skeleton's timestamp picks the matching frame, while the host
    // clock tells how long ago frames arrived.
    const auto zones = alg::tactile_zones_cache().choose(sn_, ts, alg::clock_now(clock_));
    if (!zones) {
        log(LogLevel::Debug, kTactilePointCloudLog, "tactile_point_cloud: waiting for tactile_zones cache (skeleton_ts={})", ts);
        // The skeleton is dropped, not queued for a later zones frame; the next one tries again.
        return std::nullopt;
    }
    auto cloud = cloud_.build(*skeleton, *zones->frame, zones->within_us, zones->arrived_ago_us, zones->resumed_ago_us);
    if (!cloud) return std::nullopt;
    return core::postcard_to_vec(*cloud);
}

SdkResult<SampleReceiver> new_tactile_point_cloud_handler(SampleReceiver input, ParamStorePtr store,
                                                          DepParams dep_params, const rt::Handle& runtime) {
    auto side = dep_params.find("hand_side");
    // Only a decoded right side gives true, so an absent or unreadable value builds the left hand.
    // The side is fixed for the life of the handler.
    const bool right = decode_hand_side(side == dep_params.end() ? nullptr : &side->second).right();
    return spawn_handler(runtime, std::move(input),
                         {kTactilePointCloudLog, "tactile_point_cloud", "tactile_point_cloud handler lagged {} messages",
                          "tactile_point_cloud handler: source closed"},
                         [step = TactilePointCloudStep(store->device_sn, right)](const EncodedSample& in) mutable
                         -> std::optional<EncodedSample> {
                             auto out = step.process(*in);
                             if (!out) return std::nullopt;
                             return make_sample(std::move(*out));
                         });
}

}  // namespace kova::sdk::glove
