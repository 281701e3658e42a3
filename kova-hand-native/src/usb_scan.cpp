/*
 * Lists the USB devices that match a vendor and product id, through libusb by default or through a
 * replacement function when one is stored. usb_scan loads the atomic pointer once per call, so a
 * concurrent set_usb_scan cannot change a scan halfway. The libusb path uses its own context for
 * each call, and an empty result means either no match or a failed libusb start or listing.
 */
#include <libusb.h>

#include <atomic>
#include <cstring>

#include "kova/hand_native/bridge.hpp"

namespace kova::hand_native {

namespace {
std::atomic<UsbScanFn> g_scan{nullptr};
}

// Storing null brings back the libusb path.
void set_usb_scan(UsbScanFn fn) { g_scan.store(fn); }

std::vector<UsbScanRecord> libusb_scan(std::uint16_t vid, std::uint16_t pid) {
    std::vector<UsbScanRecord> out;
    libusb_context* ctx = nullptr;
    if (libusb_init(&ctx) != 0) return out;
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &list);
    if (n < 0) {
        libusb_exit(ctx);
        return out;
    }
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device* dev = list[i];
        libusb_device_descriptor desc{};
        if (libusb_get_device_descriptor(dev, &desc) != 0) continue;
        if (desc.idVendor != vid || desc.idProduct != pid) continue;
        UsbScanRecord r{desc.idVendor, desc.idProduct, libusb_get_bus_number(dev), libusb_get_device_address(dev), {}};
        libusb_device_handle* h = nullptr;
        // A device that cannot be opened is still listed, with an empty serial.
        if (libusb_open(dev, &h) == 0) {
            if (desc.iSerialNumber != 0) {
                unsigned char buf[256];
                std::memset(buf, 0, sizeof buf);
                const int got = libusb_get_string_descriptor_ascii(h, desc.iSerialNumber, buf, sizeof buf);
                if (got > 0) r.serial.assign(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(got));
            }
            libusb_close(h);
        }
        out.push_back(std::move(r));
    }
    // The 1 also drops the list's device references, which must happen before libusb_exit.
    libusb_free_device_list(list, 1);
    libusb_exit(ctx);
    return out;
}

std::vector<UsbScanRecord> usb_scan(std::uint16_t vid, std::uint16_t pid) {
    if (auto fn = g_scan.load()) return fn(vid, pid);
    return libusb_scan(vid, pid);
}

}  // namespace kova::hand_native
