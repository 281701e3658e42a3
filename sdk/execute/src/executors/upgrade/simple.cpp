// The flow for every device that takes the image itself.
#include "flows.hpp"

namespace kova::sdk::upgrade {

rt::Task<SdkResult<>> run_simple_flow(Session& s, std::span<const std::uint8_t> image) {
    start_timer(s);
    set_phase(s, Phase::Preparing);
    report(s, 0, 0, "Preparing...");
    // The first progress report has already gone out, so an empty image shows Preparing and then
    // fails before anything is erased.
    if (image.empty()) co_return std::unexpected(SdkError::internal("Firmware data is empty"));
    client::log(client::LogLevel::Info, kSimpleLog, "Starting upgrade for {} ({}), firmware size: {} bytes", s.name, s.sn,
                image.size());
    report(s, 0, 2, client::format("Firmware size: {} bytes", image.size()));
    // The true is report_completed, which the joint flow passes as false.
    co_return co_await run_flow_tail(s, image, kSimpleLog, true, "Upgrade completed for {} in {}ms");
}

}  // namespace kova::sdk::upgrade
