/*
 * Feeds the shared zones cache of one device and republishes the frames it accepts. Each sample is
 * decoded, offered to the cache with its arrival time, and encoded again if stored. The point
 * cloud step reads the same cache by serial number, so this task has to run for clouds to appear.
 */
#include "kova/client/log.hpp"
#include "kova/core/postcard.hpp"
#include "kova/sdk/glove_tactile.hpp"

namespace kova::sdk::glove {
namespace {

namespace alg = algorithms;
namespace schemas = core::schemas;

constexpr std::string_view kTactileZonesCacheLog = "kova_sdk::devices::kova_glove::handlers::tactile_zones_cache";

}  // namespace

std::optional<Bytes> TactileZonesCacheStep::process(std::span<const std::uint8_t> sample) {
    auto frame = decode_or_warn<schemas::TactileZones>(sample, kTactileZonesCacheLog, "tactile_zones_cache", "TactileZones");
    if (!frame) return std::nullopt;
    // Made const before it is shared, so no holder can change the frame while another reads it.
    auto shared = std::make_shared<const schemas::TactileZones>(std::move(*frame));
    // Any verdict other than Stored ends here, so subscribers receive only frames that also went
    // into the cache.
    if (alg::accept_tactile_zones(alg::tactile_zones_cache(), alg::tactile_length_states(), sn_, shared,
                                  alg::clock_now(clock_)) != alg::ZonesVerdict::Stored)
        return std::nullopt;
    return core::postcard_to_vec(*shared);
}

// Every frame counts (each one fills the cache), so nothing is drained.
SdkResult<SampleReceiver> new_tactile_zones_cache_handler(SampleReceiver input, ParamStorePtr store, DepParams,
                                                          const rt::Handle& runtime) {
    // The step is built with the store's device_sn, the same key the point cloud handler looks up;
    // a different one would leave that handler waiting.
    return spawn_handler(runtime, std::move(input),
                         {kTactileZonesCacheLog, "tactile_zones_cache", "tactile_zones_cache handler lagged {} messages",
                          "tactile_zones_cache handler: source closed"},
                         [step = TactileZonesCacheStep(store->device_sn)](const EncodedSample& in) mutable
                         -> std::optional<EncodedSample> {
                             auto out = step.process(*in);
                             if (!out) return std::nullopt;
                             return make_sample(std::move(*out));
                         });
}

}  // namespace kova::sdk::glove
