// The flow of a second-generation hand: the bundle target (which joint boards take the image)
// is written before the image.
#include <algorithm>
#include <bit>

#include "flows.hpp"
#include "kova/sdk/device_ops.hpp"

namespace kova::sdk::upgrade {

rt::Task<SdkResult<>> run_joint_flow(Session& s, std::span<const std::uint8_t> image) {
    using client::LogLevel;
    start_timer(s);
    set_phase(s, Phase::Preparing);
    report(s, 0, 0, "Preparing...");
    if (image.empty()) co_return std::unexpected(SdkError::internal("Firmware data is empty"));
    client::log(LogLevel::Info, kJointLog, "Starting joint upgrade for {} ({}), firmware size: {} bytes", s.name, s.sn,
                image.size());
    report(s, 0, 1, "Setting bundle upgrade target...");
    if (!s.device) co_return std::unexpected(SdkError::of(SdkError::Kind::Disconnected));
    const auto value = encode_bundle_target(s.bundle);
    if (auto r = device_action_request(*s.device, "bundle_upgrade_control", value); !r) {
        co_return std::unexpected(std::move(r.error()));
    }
    client::log(LogLevel::Info, kJointLog, "Bundle upgrade target set: device_type=0x{:04X}, bitmap=0x{:08X}, upgrade_self={}",
                s.bundle.device_type, s.bundle.slave_bitmap, s.bundle.upgrade_self);
    // Each selected joint board, and the hand itself when upgrade_self is set.
    s.boards = std::max(1, std::popcount(s.bundle.slave_bitmap) + int(s.bundle.upgrade_self));
    report(s, 0, 2, client::format("Firmware size: {} bytes", image.size()));
    co_return co_await run_flow_tail(s, image, kJointLog, false, "Joint upgrade completed for {} in {}ms");
}

}  // namespace kova::sdk::upgrade
