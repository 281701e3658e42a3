// The firmware upgrade: the device's status and request forms, and the checks made before a
// single byte goes to the device.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kova/client/device_handle.hpp"
#include "kova/sdk/error.hpp"

namespace kova::sdk::upgrade {

// The device's own states, in its numbering.
enum class DeviceState : std::uint8_t { Idle, Receiving, Upgrading, Rebooting, Failed, Erasing, Ready, Completed };
std::string_view state_name(DeviceState s) noexcept;

struct DeviceStatus {
    DeviceState state = DeviceState::Idle;
    std::uint8_t progress = 0;
    std::optional<std::uint16_t> error_code;
};
// The postcard form of the status, whatever the resource's own encoding; none when it does not decode.
std::optional<DeviceStatus> decode_upgrade_status(std::span<const std::uint8_t> bytes);
// The text of a Failed status.
std::string_view upgrade_device_error_text(std::optional<std::uint16_t> code) noexcept;

// Whether the device's statuses, in the order one channel (the status stream, or the polls)
// delivered them, can all belong to one upgrade: the run's own. One upgrade only moves forward:
// Erasing, Ready, Receiving, Upgrading, then Rebooting or Completed, its progress never falling
// within a state; a bundle starts each further board at Receiving or Upgrading again, once per
// board after the first. Any other step back means another upgrade started on the device, and the
// run's image is not what it handles. Idle and Failed say nothing about whose image it is.
class UpgradeEvidence {
public:
    explicit UpgradeEvidence(std::uint32_t boards = 1) : boards_(boards < 1 ? 1 : boards) {}
    // The device took every chunk of the image: it is past Ready.
    static UpgradeEvidence after_transfer(std::uint32_t boards);
    // The device was taken as rebooted with the image: it is past Upgrading.
    static UpgradeEvidence after_reboot();
    // None while the statuses so far fit one upgrade; else the failure's text, which names the
    // step back.
    std::optional<std::string> observe(const DeviceStatus& st);

private:
    struct Point {
        std::uint32_t board;
        int rank;
        int progress;
        auto operator<=>(const Point&) const = default;
    };
    std::uint32_t boards_;
    std::uint32_t board_ = 0;
    std::optional<Point> last_;
    DeviceStatus last_seen_;
};

inline constexpr std::size_t kDefaultChunkSize = 1400;
inline constexpr std::size_t kMaxSetValue = 2048;  // the value buffer of one SET

std::vector<std::uint8_t> encode_data_request(std::uint32_t total_size, std::uint32_t offset,
                                              std::span<const std::uint8_t> data, bool is_last);
std::vector<std::uint8_t> encode_prepare_request(std::uint32_t total_size);
std::optional<std::pair<std::uint16_t, std::uint32_t>> decode_capability(std::span<const std::uint8_t> bytes);

struct BundleTarget {
    std::uint32_t slave_bitmap = 0x00F7BDEF;
    std::uint16_t device_type = 0;
    bool upgrade_self = true;
};
// The byte vector written to bundle_upgrade_control (length prefix included).
std::vector<std::uint8_t> encode_bundle_target(const BundleTarget& t);

// The chunk size for a backend: 1400, or on Zenoh the value of KOVA_ZENOH_CHUNK (`env`, null when
// unset) when it is a number. A size of 0, or one whose request cannot fit one SET value, is refused.
SdkResult<std::size_t> upgrade_chunk_size(client::BackendKind kind, const char* env);
// An image the transfer can carry: not empty is checked later; here the u32 offset range.
inline constexpr std::uint64_t kMaxImageBytes = 0xFFFFFFFF;
SdkResult<> check_image_size(std::size_t size);

}  // namespace kova::sdk::upgrade
