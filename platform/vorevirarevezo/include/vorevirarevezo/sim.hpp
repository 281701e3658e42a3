// Controls of the simulated bus behind this stand-in of the device library. Not part of the
// library's own surface: tests and tools use it to plug devices in, inject faults and observe
// what the library was asked to do.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vorevirarevezo/data.hpp"
#include "vorevirarevezo/device.hpp"
#include "vorevirarevezo/protocol.hpp"
#include "vorevirarevezo/tactile.hpp"

namespace vedozuvicpp::sim {

inline constexpr std::uint16_t kVendor = 0x0483;
inline constexpr std::uint16_t kHandProduct = 0x2000;
inline constexpr std::uint16_t kGloveProduct = 0x5700;

// One request as the handler processed it.
struct Request {
    bool write = false;
    std::uint16_t id = 0;
    std::uint64_t value = 0;  // written value (writes only)
    std::uint64_t timeout_ns = 0;
    bool ok = false;
};

struct LogRecord {
    int level = 0;
    std::string text;
    friend bool operator==(const LogRecord&, const LogRecord&) = default;
};

// A device as a USB listing shows it.
struct UsbDevice {
    std::uint16_t vid = 0;
    std::uint16_t pid = 0;
    std::uint8_t bus = 0;
    std::uint8_t address = 0;
    bool openable = true;  // false: opening for the serial string fails
    std::string serial;
};

struct HandConfig {
    std::string usb_serial = "KH-SIM-0001";
    bool usb_openable = true;
    std::uint8_t bus = 1;
    std::uint8_t address = 4;
    data::FirmwareVersionData hand_firmware{3, 2, 0, 'B'};
    data::FirmwareVersionData system_firmware{1, 1, 0, 0};
    std::array<data::FirmwareVersionData, 20> joint_firmware = filled(data::FirmwareVersionData{6, 3, 0, 0});
    std::uint8_t handedness = 0;  // 0 right, 1 left
    std::string product_sn = "KH2026SIM0001";
    float input_voltage = 24.0f;
    float temperature = 36.5f;
    device::JointValues positions{};
    device::JointValues upper_limits = filled(1.5);
    device::JointValues lower_limits = filled(-0.25);
    std::array<std::uint32_t, 20> bus_voltage = filled(24000u);
    std::array<std::uint32_t, 20> joint_temperature = filled(35u);
    std::array<std::uint32_t, 20> error_code{};
    double plant_gain = 0.25;  // fraction of the remaining distance covered per tick

    template <class T>
    static std::array<T, 20> filled(T v) {
        std::array<T, 20> a;
        a.fill(v);
        return a;
    }
};

// Object address of joint (finger, joint) plus an index offset.
constexpr std::uint16_t joint_index(int finger, int joint, std::uint16_t offset) {
    return static_cast<std::uint16_t>(0x2000 + 0x800 * finger + 0x100 * joint + offset);
}

// One simulated hand: its object dictionary, a plant that follows targets, faults and records.
class SimHand {
public:
    explicit SimHand(HandConfig cfg);
    const HandConfig& config() const { return config_; }

    std::uint64_t object(std::uint16_t index, std::uint8_t sub) const;
    void set_object(std::uint16_t index, std::uint8_t sub, std::uint64_t value);

    // Faults.
    void set_joint_responding(int flat_joint, bool responding);
    void set_object_failing(std::uint16_t index, std::uint8_t sub, bool failing);
    void set_constructor_error(std::string message);  // thrown by the handler constructor; "" clears
    void set_transport_error(std::string message);    // "" clears; while set every request fails

    // Records.
    std::vector<Request> requests() const;
    std::vector<Request> writes() const;
    void clear_requests();
    // Storage table of the open (or last) handler, in registration order.
    std::vector<std::pair<std::uint16_t, protocol::StorageInfo>> storage_table() const;

    bool is_open() const;
    bool controller_attached() const;
    device::JointValues actual_positions() const;
    device::JointValues last_targets() const;  // what the realtime loop sent last
    std::size_t setup_calls() const;
    double setup_rate() const;
    std::uint64_t ticks() const;

    // Runs realtime ticks on the calling thread; returns false when no handler is open.
    bool step(std::size_t ticks = 1);

private:
    friend struct protocol::Handler::Impl;
    friend class protocol::Handler;
    static std::uint32_t key(std::uint16_t index, std::uint8_t sub) { return std::uint32_t{index} << 8 | sub; }
    bool fails(std::uint16_t index, std::uint8_t sub) const;  // under mu_
    void advance(const device::JointValues& targets);          // plant, under mu_ taken inside

    HandConfig config_;
    mutable std::mutex mu_;
    std::unordered_map<std::uint32_t, std::uint64_t> objects_;
    std::unordered_set<std::uint32_t> failing_;
    std::array<bool, 20> responding_;
    std::string ctor_error_;
    std::string transport_error_;
    std::vector<Request> requests_;
    std::vector<std::pair<std::uint16_t, protocol::StorageInfo>> table_;
    device::JointValues positions_;
    device::JointValues efforts_{};
    device::JointValues last_targets_{};
    std::size_t setup_calls_ = 0;
    double setup_rate_ = 0;
    std::uint64_t ticks_ = 0;
    protocol::Handler::Impl* open_ = nullptr;
    std::shared_ptr<protocol::Handler::Impl> open_ref_;  // keeps a stepping target alive
};

struct GloveConfig {
    std::string serial = "TG-SIM-0001";
    bool usb_openable = true;
    std::uint8_t bus = 1;
    std::uint8_t address = 9;
    std::uint8_t handedness = 1;  // 0 left, 1 right
    tactile::DeviceInfo info{"TG-SIM-0001", {1, 2, 0, 0}, {2, 5, 1, 0}};
    tactile::Diagnostics diagnostics{123456, 9876543210ull, 3, 2, 1};
};

// An error that the glove throws.
struct GloveFault {
    enum Kind { None, Status, NotConnected, ResponseTimeout, DisconnectedDuringRequest, ConnectionLost, Logic, Runtime };
    Kind kind = None;
    std::uint8_t status = 0;  // Status: the wire status byte
    std::string message;      // Status, Logic and Runtime
    [[noreturn]] void raise() const;
};

class SimGlove {
public:
    explicit SimGlove(GloveConfig cfg) : config_(std::move(cfg)) {}
    const GloveConfig& config() const { return config_; }

    void set_connect_result(bool ok);
    void set_connect_fault(GloveFault f);  // thrown by connect()
    void set_fault(GloveFault f);          // thrown by reads and stop_streaming until cleared
    void set_start_fault(GloveFault f);    // thrown by start_streaming

    // Queues a frame for the library's streaming thread (dropped when not streaming).
    void emit(const tactile::Frame& frame);
    // Waits until every emitted frame went through the callback.
    bool wait_delivered(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    bool streaming() const;
    std::size_t start_calls() const;
    std::size_t stop_calls() const;

private:
    friend struct tactile::Glove::Impl;
    friend class tactile::Glove;
    GloveConfig config_;
    mutable std::mutex mu_;
    bool connect_ok_ = true;
    GloveFault connect_fault_, fault_, start_fault_;
    tactile::Glove::Impl* streaming_ = nullptr;
    std::size_t start_calls_ = 0, stop_calls_ = 0;
};

// Empties the bus and the log and switches the realtime loop to manual stepping.
void reset();
std::shared_ptr<SimHand> add_hand(HandConfig cfg = {});
std::shared_ptr<SimGlove> add_glove(GloveConfig cfg = {});
void remove_hand(const std::shared_ptr<SimHand>& hand);
void remove_glove(const std::shared_ptr<SimGlove>& glove);
// Every simulated device, hands first, as a USB listing would show them.
std::vector<UsbDevice> usb_devices();
// true: open handlers tick at 1 kHz on their own thread; false (after reset): SimHand::step.
void set_realtime_auto(bool on);
// false: the library neither joins its glove streaming thread on stop (a callback may still run
// after stop_streaming or the glove's destruction returns) nor holds its lock across a realtime
// step (a step may still run after detach_realtime_controller returns). true after reset.
void set_synchronised(bool on);
// true: each glove frame waits, taken off the queue, before its callback until released.
void set_glove_delivery_held(bool on);
int held_glove_deliveries();  // frames waiting so
std::vector<LogRecord> log_records();
void clear_log();

}  // namespace vedozuvicpp::sim
