// Library-side hand object: the hand's storage table on the protocol handler, the firmware
// check and configuration, batched reads and writes, and the controller operators.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "vorevirarevezo/vorevirarevezo.hpp"

namespace vedozuvicpp::filter {

// First-order low-pass; alpha is valid after setup.
struct LowPass {
    double cutoff_hz = 0;
    double alpha = 0;

    void setup(double rate_hz) {
        const double dt = 1.0 / rate_hz;
        const double rc = 1.0 / (6.283185307179586 * cutoff_hz);
        alpha = dt / (rc + dt);
    }
    double apply(double output, double target) const { return (1.0 - alpha) * output + alpha * target; }
};

}  // namespace vedozuvicpp::filter

namespace vedozuvicpp::device {

// The bridge's own names for the plain shapes the library's interfaces take (20 joints in walk
// order; 5 fingers of 4 joints): the bridge relies on the library's declared names only.
using JointArray = std::array<double, 20>;
using JointGrid = std::array<std::array<double, 4>, 5>;

// A realtime controller whose steps are counted, so detach can wait for one the library is
// still running: the library may not hold a lock across a step.
class GatedController : public IRealtimeController {
public:
    void step(const JointArray& actual, JointArray& targets) noexcept final {
        running_.fetch_add(1, std::memory_order_acq_rel);
        step_gated(actual, targets);
        running_.fetch_sub(1, std::memory_order_release);
    }
    void wait_idle() const noexcept {
        while (running_.load(std::memory_order_acquire) != 0) std::this_thread::yield();
    }

protected:
    virtual void step_gated(const JointArray& actual, JointArray& targets) noexcept = 0;

private:
    std::atomic<int> running_{0};
};

template <class Filter, bool Upstream>
class FilteredController;

// Steps every joint's output toward its latest target. Targets are written by the SDK thread
// and read by the realtime loop one value at a time.
template <class Filter>
class FilteredController<Filter, false> : public GatedController {
public:
    FilteredController(double cutoff_hz, const JointArray& initial) {
        filter_.cutoff_hz = cutoff_hz;
        for (std::size_t i = 0; i < 20; ++i) {
            joints_[i].target.store(initial[i], std::memory_order_relaxed);
            joints_[i].output = initial[i];
        }
    }
    void setup(double rate_hz) override { filter_.setup(rate_hz); }
    void step_gated(const JointArray& actual, JointArray& targets) noexcept override {
        (void)actual;
        advance(targets);
    }
    void set_targets(const JointArray& t) noexcept {
        for (std::size_t i = 0; i < 20; ++i) joints_[i].target.store(t[i], std::memory_order_relaxed);
    }
    const Filter& filter() const noexcept { return filter_; }

protected:
    void advance(JointArray& out) noexcept {
        for (std::size_t i = 0; i < 20; ++i) {
            auto& j = joints_[i];
            j.output = filter_.apply(j.output, j.target.load(std::memory_order_relaxed));
            out[i] = j.output;
        }
    }

private:
    struct Joint {
        std::atomic<double> target{0};
        double output = 0;
    };
    Filter filter_;
    std::array<Joint, 20> joints_;
};

// Also keeps the actual positions that the loop passes in.
template <class Filter>
class FilteredController<Filter, true> : public FilteredController<Filter, false> {
public:
    FilteredController(double cutoff_hz, const JointArray& initial) : FilteredController<Filter, false>(cutoff_hz, initial) {
        for (std::size_t i = 0; i < 20; ++i) upstream_[i].store(initial[i], std::memory_order_relaxed);
    }
    void step_gated(const JointArray& actual, JointArray& targets) noexcept override {
        for (std::size_t i = 0; i < 20; ++i) upstream_[i].store(actual[i], std::memory_order_relaxed);
        this->advance(targets);
    }
    JointArray upstream_positions() const noexcept {
        JointArray v;
        for (std::size_t i = 0; i < 20; ++i) v[i] = upstream_[i].load(std::memory_order_relaxed);
        return v;
    }

private:
    std::array<std::atomic<double>, 20> upstream_;
};

// A realtime controller as the SDK drives it.
class IController {
public:
    virtual ~IController() = default;
    virtual JointArray get_actual_positions() = 0;
    virtual JointArray get_actual_effort() = 0;
    virtual void set_target_positions(const JointArray& targets) = 0;
    virtual void detach() = 0;
};

struct JointDiagnostics {
    std::array<std::uint32_t, 20> bus_voltage{};
    std::array<std::uint32_t, 20> temperature{};
    std::array<std::uint32_t, 20> error_code{};
};

struct SoftLimits {
    JointArray upper{};
    JointArray lower{};
};

// Versions compare by major, minor, patch (unsigned), then tag (signed).
bool version_less(const data::FirmwareVersionData& a, const data::FirmwareVersionData& b) noexcept;
std::string version_text(const data::FirmwareVersionData& v);

class Hand {
public:
    static constexpr std::size_t kStorageCount = 341;
    static constexpr std::uint64_t kTimeoutNs = 500000000;

    // Opens and initialises the hand; serial may be null for any hand.
    explicit Hand(const char* serial);
    Hand(const Hand&) = delete;
    Hand& operator=(const Hand&) = delete;

    protocol::Handler& handler() noexcept { return handler_; }
    bool firmware_filter() const noexcept { return firmware_filter_; }
    bool rpdo_direct() const noexcept { return rpdo_direct_; }
    bool exception_detect() const noexcept { return exception_detect_; }
    bool tpdo_report() const noexcept { return tpdo_report_; }
    data::FirmwareVersionData system_firmware_version() const noexcept { return system_firmware_version_; }

    // Storage id of a joint entry; throws on a finger above 4 or a joint above 3.
    static std::uint16_t joint_storage_id(std::size_t finger, std::size_t joint, std::uint16_t offset);

    std::uint8_t read_handedness();
    std::uint32_t read_firmware_version();
    std::string read_product_sn();
    float read_temperature();
    float read_input_voltage();
    JointArray read_joint_positions();
    JointArray get_effort_limits();
    JointDiagnostics get_diagnostics();
    SoftLimits get_soft_limits();
    void write_enabled(std::int32_t value);
    void clear_all_faults();
    void set_effort_limit(double amps);
    void realtime_set_targets(const JointArray& targets);

    // Opens the realtime controller: firmware filtering when the joints do it, else an
    // attached low-pass controller.
    std::unique_ptr<IController> open_controller(bool upstream, double cutoff_hz);

    // Attach and detach sequences of a filtered controller.
    void attach(std::unique_ptr<IRealtimeController> controller, bool upstream);
    void detach(IRealtimeController*& controller);
    JointArray actual_effort();

    class CompatibleControllerOperator;
    template <class Filter, bool Upstream>
    class FilteredControllerOperator;

private:
    class Batch;
    void register_storage();
    void initialise();
    void firmware_check();
    JointArray read_joint_f64(std::uint16_t offset);
    std::array<bool, 20> cached_enables();
    void write_enables(const std::array<bool, 20>& which, std::uint64_t value);

    // Detached controllers, kept a while: a library that does not hold its lock across a step
    // may still call one through a pointer it read before detach returned. Declared before the
    // handler so they go after it.
    std::mutex retired_mu_;
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::unique_ptr<IRealtimeController>>> retired_;
    protocol::Handler handler_;
    bool firmware_filter_ = false;
    bool rpdo_direct_ = false;
    bool exception_detect_ = false;
    bool tpdo_report_ = false;
    data::FirmwareVersionData system_firmware_version_{};
    // Whether a realtime controller is attached: a second one is refused before anything is
    // written to the hand (the library would refuse it only at attach, after the mode writes).
    std::atomic<bool> attached_{false};
};

}  // namespace vedozuvicpp::device
