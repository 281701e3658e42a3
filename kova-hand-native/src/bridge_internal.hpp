// Handle layouts and the guard shared by the bridge sources.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <type_traits>

#include "kova/hand_native/bridge.hpp"
#include "kova/hand_native/hand/hand.hpp"

namespace kova::hand_native {

inline constexpr std::uint16_t kVendor = 0x0483;
inline constexpr std::uint16_t kHandProduct = 0x2000;
inline constexpr std::uint16_t kGloveProduct = 0x5700;

struct HandHandle {
    // Shared with the controllers opened on it, so an operator never outlives its hand.
    std::shared_ptr<vedozuvicpp::device::Hand> hand;
};

struct ControllerHandle {
    std::shared_ptr<vedozuvicpp::device::Hand> hand;
    std::unique_ptr<vedozuvicpp::device::IController> op;  // destroyed (and detached) before the hand
};

std::vector<UsbScanRecord> usb_scan(std::uint16_t vid, std::uint16_t pid);
std::string usb_not_found_text(std::uint16_t pid, std::string_view serial);

// Runs f; a standard exception becomes "<tag>: <message>".
template <class F>
auto tagged(const char* tag, F&& f) -> BridgeResult<std::invoke_result_t<F>> {
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
            f();
            return {};
        } else {
            return f();
        }
    } catch (const std::exception& e) {
        return std::unexpected(std::string(tag) + ": " + e.what());
    }
}

}  // namespace kova::hand_native
