/*
 * Drives a hand of five fingers with four joints each through a protocol handler: device entries
 * are mapped to numbered storage ids, requests go out in batches, and values are then picked out
 * of the handler's storage. Construction registers the ids, starts transmission, reads the
 * firmware versions and configures the joints to suit them. The feature flags found there also
 * decide how a controller is opened: with the firmware filter, targets go straight to the handler;
 * otherwise a filtering realtime controller is attached and must be detached before another can
 * be. Joint data travel as flat arrays of 20, finger by finger.
 */
#include "kova/hand_native/hand/hand.hpp"

#include <bit>
#include <cstring>
#include <exception>
#include <tuple>
#include <vector>

namespace vedozuvicpp::device {

namespace {

using Buffer8 = protocol::Handler::Buffer8;
using protocol::StorageInfo;

// These must lie within bits 32-61, because storage_info() masks off any flag outside that range.
constexpr std::uint64_t kBit33 = 1ull << 33, kBit34 = 1ull << 34, kBit35 = 1ull << 35, kBit38 = 1ull << 38;

// Size codes: 0 one byte, 1 two bytes, 2 four bytes.
struct Entry {
    std::uint16_t index;
    std::uint8_t sub;
    std::uint8_t size;
    std::uint64_t flags;
};

// An entry's position is its storage id, so the hand constants below depend on this order. The six
// serial words must stay adjacent at positions 4 to 9, and the length must stay 21 because joint
// ids start there.
constexpr Entry kHandEntries[21] = {
    {0x5090, 0x00, 0, 0}, {0x5201, 0x01, 2, 0}, {0x5201, 0x02, 2, 0}, {0x5201, 0x03, 2, 0},
    {0x5202, 0x01, 2, 0}, {0x5202, 0x02, 2, 0}, {0x5202, 0x03, 2, 0}, {0x5202, 0x04, 2, 0},
    {0x5202, 0x05, 2, 0}, {0x5202, 0x06, 2, 0}, {0x520A, 0x01, 2, 0}, {0x520A, 0x09, 2, 0},
    {0x520A, 0x0A, 2, 0}, {0x52A0, 0x03, 0, 0}, {0x52A0, 0x04, 0, 0}, {0x52A0, 0x05, 0, 0},
    {0x52A4, 0x01, 1, 0}, {0x52A4, 0x02, 1, 0}, {0x52A4, 0x05, 2, 0}, {0x52A4, 0x06, 2, 0},
    {0x52A4, 0x07, 2, 0},
};

// Index offsets from the joint's base.
constexpr Entry kJointEntries[16] = {
    {0x01, 0x01, 2, 0},      {0x01, 0x02, 2, 0},      {0x02, 0x01, 1, 0},      {0x05, 0x08, 1, 0},
    {0x05, 0x13, 2, 0},      {0x05, 0x14, 2, 0},      {0x07, 0x02, 1, kBit38}, {0x0B, 0x08, 2, 0},
    {0x0B, 0x09, 2, 0},      {0x0D, 0x04, 1, 0},      {0x3F, 0x00, 2, 0},      {0x40, 0x00, 1, kBit33},
    {0x64, 0x00, 2, kBit34}, {0x7A, 0x00, 2, kBit34}, {0x0E, 0x1B, 2, kBit34}, {0x0E, 0x1C, 2, kBit34},
};

// Hand entries.
constexpr std::uint16_t kHandedness = 0, kHandFirmware = 1, kSystemFirmware = 3, kSerialFirst = 4,
                        kTemperature = 11, kInputVoltage = 12, kRpdoDirect = 13, kTpdoReport = 14,
                        kRealtimeSwitch = 15, kFilterEnable = 16, kFilterMode = 17, kFilterPeriod = 18;
// Joint entry offsets.
constexpr std::uint16_t kJointFirmware = 0, kControlMode = 2, kCutoff = 4, kEffortLimit = 6, kBusVoltage = 7,
                        kJointTemperature = 8, kClearFault = 9, kErrorCode = 10, kEnable = 11, kPosition = 12,
                        kUpperLimit = 14, kLowerLimit = 15;

// Calls f(finger, joint, n) with n running from 0 to 19; finger 2, joint 1 gives n = 9. Code that
// splits a flat array with n / 4 and n % 4 relies on the same order.
template <class F>
void for_each_joint(F&& f) {
    for (std::size_t finger = 0; finger < 5; ++finger)
        for (std::size_t joint = 0; joint < 4; ++joint) f(finger, joint, 4 * finger + joint);
}

// Storage id binding: bits 0-15 index, 16-23 sub-index, 24-25 size code, 32-61 flags.
StorageInfo storage_info(std::uint16_t index, std::uint8_t sub, std::uint8_t size_code, std::uint64_t flags = 0) {
    // Index 0x5201, sub-index 2, size code 2 and no flags give raw 0x02025201. The size code is
    // cut to two bits and the flags to their own range, so neither can spill into a neighbouring
    // field.
    StorageInfo s{};
    s.raw = std::uint64_t{index} | std::uint64_t{sub} << 16 | std::uint64_t{size_code & 3u} << 24 |
            (flags & 0x3FFFFFFF00000000ull);
    return s;
}

// A version word as the device stores it: major in the low byte, the tag in the high one.
data::FirmwareVersionData firmware_from_word(std::uint32_t w) {
    // The word 0x44000103 gives 3.1.0 with tag 68. The tag is signed, so a high byte of 0x80 or
    // more turns negative and sorts before tag 0.
    data::FirmwareVersionData v{};
    v.major = static_cast<std::uint8_t>(w);
    v.minor = static_cast<std::uint8_t>(w >> 8);
    v.patch = static_cast<std::uint8_t>(w >> 16);
    v.tag = static_cast<std::int8_t>(static_cast<std::uint8_t>(w >> 24));
    return v;
}

// These conversions keep the bits, not the value: 1.0 becomes 0x3FF0000000000000.
Buffer8 f64_word(double v) { return std::bit_cast<Buffer8>(v); }
double word_f64(Buffer8 w) { return std::bit_cast<double>(w); }
// Only the low four bytes carry the float; the upper half of the word is dropped.
float word_f32(Buffer8 w) { return std::bit_cast<float>(static_cast<std::uint32_t>(w)); }

void log_text(int level, const std::string& s) { logging::log(level, s.data(), s.size()); }

}  // namespace

// The tag counts only when the other three fields are equal: 3.1.0 tag 68 is above 3.1.0 tag 67
// but below 3.1.1 tag 0.
bool version_less(const data::FirmwareVersionData& a, const data::FirmwareVersionData& b) noexcept {
    return std::tuple(a.major, a.minor, a.patch, a.tag) < std::tuple(b.major, b.minor, b.patch, b.tag);
}

std::string version_text(const data::FirmwareVersionData& v) {
    std::string s(v.string_length(), '\0');
    // One char larger than the text, and the extra char is left out of the returned string.
    std::vector<char> buf(s.size() + 1);
    v.write_to_string(buf.data());
    s.assign(buf.data(), s.size());
    return s;
}

namespace {
bool at_least(const data::FirmwareVersionData& v, data::FirmwareVersionData min) { return !version_less(v, min); }
}  // namespace

// One batch of requests counted on one latch.
class Hand::Batch {
public:
    explicit Batch(protocol::Handler& h) : h_(h) {}
    // Matters when an exception leaves the scope between queueing and wait(). The failure count is
    // ignored here, since that exception is already on its way.
    ~Batch() {
        if (queued_) latch_.try_wait_internal();  // never leave callbacks pointing at a dead latch
    }
    // The answer is not returned here: callers fetch it from the handler with get() once wait()
    // has returned.
    void read(std::uint16_t id) {
        // Counted before the request is handed over, so that a callback arriving early finds its
        // request already on the latch.
        latch_.count_up();
        queued_ = true;
        h_.read_async(id, kTimeoutNs, &Batch::done, ctx());
    }
    void write(std::uint16_t id, Buffer8 value) {
        latch_.count_up();
        queued_ = true;
        h_.write_async(value, id, kTimeoutNs, &Batch::done, ctx());
    }
    // A single failed request makes this throw, so code after it calls get() only when the whole
    // batch succeeded.
    void wait() {
        // Cleared first, so that a throw below does not make the destructor wait on the latch a
        // second time.
        queued_ = false;
        const auto failed = latch_.try_wait_internal();
        if (failed == 1) throw TimeoutError("Operation timed out while waiting for completion");
        if (failed > 1) throw TimeoutError(std::to_string(failed) + " operations timed out while waiting for completion");
    }

private:
    static void done(Buffer8 ctx, bool ok) { reinterpret_cast<Latch*>(static_cast<std::uintptr_t>(ctx))->count_down(ok); }
    Buffer8 ctx() { return static_cast<Buffer8>(reinterpret_cast<std::uintptr_t>(&latch_)); }
    protocol::Handler& h_;
    // Its address travels with every request as the callback context, so a batch must stay in
    // place until its last callback has run.
    Latch latch_;
    bool queued_ = false;
};

// After the 21 hand ids each finger takes 64 ids and each joint 16: finger 2, joint 1, offset 9
// gives 21 + 128 + 16 + 9 = 174. The offset is not checked, and 16 or more would reach into the
// next joint's ids.
std::uint16_t Hand::joint_storage_id(std::size_t finger, std::size_t joint, std::uint16_t offset) {
    if (finger > 4) throw std::runtime_error("Index out of bounds! Possible values: 0, 1, 2, 3, 4.");
    if (joint > 3) throw std::runtime_error("Index out of bounds! Possible values: 0, 1, 2, 3.");
    return static_cast<std::uint16_t>(21 + 64 * finger + 16 * joint + offset);
}

// The order of the three calls matters: ids are described before traffic starts, and initialise()
// needs running traffic to get its answers. If it throws, construction fails and no Hand exists.
Hand::Hand(const char* serial) : handler_(0x0483, 0x2000, serial, kStorageCount) {
    register_storage();
    handler_.start_transmit_receive();
    initialise();
}

void Hand::register_storage() {
    for (std::uint16_t id = 0; id < 21; ++id) {
        const auto& e = kHandEntries[id];
        handler_.init_storage_info(id, storage_info(e.index, e.sub, e.size, e.flags));
    }
    for_each_joint([&](std::size_t f, std::size_t j, std::size_t n) {
        // Finger 1, joint 0 has base 0x2800, so its position entry with offset 0x64 becomes index
        // 0x2864 under storage id 21 + 64 + 12 = 97.
        const auto base = static_cast<std::uint16_t>(0x2000 + 0x800 * f + 0x100 * j);
        const bool first_of_finger = j == 0 && f > 0;  // flat joints 4, 8, 12, 16
        (void)n;
        for (std::uint16_t off = 0; off < 16; ++off) {
            // Taken as a copy, because the changes below apply to one joint while the table serves
            // all twenty.
            auto e = kJointEntries[off];
            if (first_of_finger && off >= 12) e.flags |= kBit35;
            // For these four joints the two limit sub-indexes trade places: the upper limit is
            // read from 0x1C and the lower from 0x1B, the reverse of the table. They go together
            // with kBit35, so change all three as one.
            if (first_of_finger && off == kUpperLimit) e.sub = 0x1C;
            if (first_of_finger && off == kLowerLimit) e.sub = 0x1B;
            handler_.init_storage_info(joint_storage_id(f, j, off),
                                       storage_info(static_cast<std::uint16_t>(base + e.index), e.sub, e.size, e.flags));
        }
    });
}

void Hand::initialise() {
    try {
        // Has to run first, because it sets the feature flags that choose the words written below.
        firmware_check();
        {
            // A batch of its own, so that all twenty disable writes have completed before any
            // control mode is sent.
            Batch b(handler_);
            for_each_joint([&](auto f, auto j, auto) { b.write(joint_storage_id(f, j, kEnable), 0); });
            b.wait();
        }
        Batch b(handler_);
        for_each_joint([&](auto f, auto j, auto) { b.write(joint_storage_id(f, j, kControlMode), firmware_filter_ ? 9 : 6); });
        if (firmware_filter_) {
            b.write(kFilterEnable, 1);
            b.write(kFilterMode, exception_detect_ ? 2 : 1);
            b.write(kFilterPeriod, rpdo_direct_ ? 1000 : 2000);
            b.write(kRealtimeSwitch, 1);
        } else {
            // Without the firmware filter the effort limit of every joint is set to 1000.0,
            // replacing whatever was there.
            for_each_joint([&](auto f, auto j, auto) { b.write(joint_storage_id(f, j, kEffortLimit), f64_word(1000.0)); });
        }
        if (rpdo_direct_) b.write(kRpdoDirect, 1);
        if (tpdo_report_) b.write(kTpdoReport, 1);
        b.wait();
    } catch (const TimeoutError&) {
        // firmware_check() asks every joint for its version, so a stored word of 0 marks a joint
        // that never answered. If no joint is silent, some other request timed out and the last
        // message applies.
        std::string silent;
        int count = 0;
        for_each_joint([&](auto f, auto j, auto) {
            if (handler_.get(joint_storage_id(f, j, kJointFirmware)) == 0) {
                silent += " finger(" + std::to_string(f) + ").joint(" + std::to_string(j) + ")";
                ++count;
            }
        });
        if (count == 20) throw TimeoutError("Failed to initialize hand: no response from device");
        if (count > 0) throw TimeoutError("Failed to initialize hand: joint(s) not responding:" + silent);
        throw TimeoutError("Failed to initialize hand: configuration timed out");
    }
}

// Reads the versions, refuses hand firmware below 3.0.0 and derives the feature flags from the
// rest. The refusal is a plain runtime_error, so it passes by the timeout handler in initialise()
// with its message intact.
void Hand::firmware_check() {
    {
        Batch b(handler_);
        b.read(kHandFirmware);
        for_each_joint([&](auto f, auto j, auto) { b.read(joint_storage_id(f, j, kJointFirmware)); });
        b.wait();
    }
    {
        Batch b(handler_);
        b.read(kHandFirmware);
        b.wait();
    }
    const auto hand_fw = firmware_from_word(static_cast<std::uint32_t>(handler_.get(kHandFirmware)));
    if (version_less(hand_fw, {3, 0, 0, 0}))
        throw std::runtime_error("The firmware version (" + version_text(hand_fw) +
                                 ") is outdated. Please contact after-sales service for an upgrade.");

    std::array<data::FirmwareVersionData, 20> joint_fw;
    for_each_joint([&](auto f, auto j, auto n) {
        joint_fw[n] = firmware_from_word(
            static_cast<std::uint32_t>(handler_.get(joint_storage_id(f, j, kJointFirmware))));
    });
    // Speaks for all joints only while consistent is true; both uses below depend on that.
    const auto joint_version = joint_fw[0];
    bool consistent = true;
    for (const auto& v : joint_fw) consistent = consistent && v == joint_version;

    std::string serial;
    // Stays all zero when the hand firmware is below 3.1.0 tag 68. The log line then shows hand
    // and joint versions instead, and the later check against 1.1.0 fails.
    data::FirmwareVersionData system{};
    if (at_least(hand_fw, {3, 1, 0, 68})) {
        Batch b(handler_);
        b.read(kSystemFirmware);
        b.wait();
        system = firmware_from_word(static_cast<std::uint32_t>(handler_.get(kSystemFirmware)));
        if (at_least(system, {1, 1, 0, 0})) serial = read_product_sn();
    }

    std::string line = "Using firmware version: ";
    if (system.major != 0) line += version_text(system);
    else line += version_text(hand_fw) + " & " + (consistent ? version_text(joint_version) : std::string("[Matrix]"));
    if (!serial.empty()) line += ", SN: " + serial;
    log_text(2, line);
    if (!consistent) {
        for (std::size_t f = 0; f < 5; ++f) {
            std::string row;
            for (std::size_t j = 0; j < 4; ++j) row += "  " + version_text(joint_fw[4 * f + j]);
            log_text(2, row);
        }
        log_text(3, "Inconsistent driver board firmware version detected");
    }

    // All twenty joints must run the same version, not merely a recent one: a single joint that
    // differs turns the filter off even if each version is new enough by itself.
    firmware_filter_ = consistent && at_least(joint_version, {6, 4, 0, 74});
    if (firmware_filter_) log_text(1, "Firmware filter enabled");
    rpdo_direct_ = at_least(hand_fw, {3, 2, 0, 66});
    if (rpdo_direct_) log_text(1, "RPdo directly distribute enabled");
    if (at_least(hand_fw, {3, 1, 0, 68}) && at_least(system, {1, 1, 0, 0})) {
        tpdo_report_ = true;
        log_text(1, "TPdo proactively report enabled");
        exception_detect_ = true;
        log_text(1, "Exception detect enabled");
    }
    // Kept for actual_effort(), which refuses to work below 1.2.0 and therefore also when this is
    // still zero.
    system_firmware_version_ = system;
}

std::uint8_t Hand::read_handedness() {
    Batch b(handler_);
    b.read(kHandedness);
    b.wait();
    return static_cast<std::uint8_t>(handler_.get(kHandedness));
}

std::uint32_t Hand::read_firmware_version() {
    Batch b(handler_);
    b.read(kHandFirmware);
    b.wait();
    return static_cast<std::uint32_t>(handler_.get(kHandFirmware));
}

// Joins six four-byte words into up to 24 characters. The caller must first check that the system
// firmware is at least 1.1.0, as firmware_check() does.
std::string Hand::read_product_sn() {
    Batch b(handler_);
    for (std::uint16_t id = kSerialFirst; id < kSerialFirst + 6; ++id) b.read(id);
    b.wait();
    char text[24];
    for (std::uint16_t i = 0; i < 6; ++i) {
        const auto w = static_cast<std::uint32_t>(handler_.get(static_cast<std::uint16_t>(kSerialFirst + i)));
        // The low byte comes first: 0x34333231 gives the characters 1234.
        for (int k = 0; k < 4; ++k) text[4 * i + k] = static_cast<char>(w >> (8 * k));
    }
    // A serial number that fills all 24 bytes has no terminator, so the search for one is bounded
    // by the array.
    std::string s(text, strnlen(text, sizeof text));
    // An empty text and one made up of nothing but the character 0 both count as no serial number.
    if (s.find_first_not_of('0') == std::string::npos) return {};
    return s;
}

float Hand::read_temperature() {
    Batch b(handler_);
    b.read(kTemperature);
    b.wait();
    return word_f32(handler_.get(kTemperature));
}

float Hand::read_input_voltage() {
    Batch b(handler_);
    b.read(kInputVoltage);
    b.wait();
    return word_f32(handler_.get(kInputVoltage));
}

// Reads one entry from all joints in a single batch, then takes each stored word as a double. It
// suits only entries whose stored word is a double, which is how the effort limit, position and
// soft limit offsets are used here.
JointArray Hand::read_joint_f64(std::uint16_t offset) {
    Batch b(handler_);
    for_each_joint([&](auto f, auto j, auto) { b.read(joint_storage_id(f, j, offset)); });
    b.wait();
    JointArray v;
    for_each_joint([&](auto f, auto j, auto n) { v[n] = word_f64(handler_.get(joint_storage_id(f, j, offset))); });
    return v;
}

JointArray Hand::read_joint_positions() { return read_joint_f64(kPosition); }
JointArray Hand::get_effort_limits() { return read_joint_f64(kEffortLimit); }

JointDiagnostics Hand::get_diagnostics() {
    JointDiagnostics d;
    // Each quantity gets its own batch, so the three sets are read one after another and do not
    // show the same instant. The words are handed on as raw 32-bit values.
    auto read_u32 = [&](std::uint16_t offset, std::array<std::uint32_t, 20>& out) {
        Batch b(handler_);
        for_each_joint([&](auto f, auto j, auto) { b.read(joint_storage_id(f, j, offset)); });
        b.wait();
        for_each_joint([&](auto f, auto j, auto n) {
            out[n] = static_cast<std::uint32_t>(handler_.get(joint_storage_id(f, j, offset)));
        });
    };
    read_u32(kBusVoltage, d.bus_voltage);
    read_u32(kJointTemperature, d.temperature);
    read_u32(kErrorCode, d.error_code);
    return d;
}

SoftLimits Hand::get_soft_limits() {
    SoftLimits s;
    s.upper = read_joint_f64(kUpperLimit);
    s.lower = read_joint_f64(kLowerLimit);
    return s;
}

// The value passes through an unsigned 32-bit type, so -1 is sent as 0x00000000FFFFFFFF and does
// not spread into the upper half of the word.
void Hand::write_enabled(std::int32_t value) {
    Batch b(handler_);
    for_each_joint([&](auto f, auto j, auto) {
        b.write(joint_storage_id(f, j, kEnable), static_cast<Buffer8>(static_cast<std::uint32_t>(value)));
    });
    b.wait();
}

void Hand::clear_all_faults() {
    Batch b(handler_);
    for_each_joint([&](auto f, auto j, auto) { b.write(joint_storage_id(f, j, kClearFault), 1); });
    b.wait();
}

// Applies one limit to all twenty joints and does no range check of its own.
void Hand::set_effort_limit(double amps) {
    Batch b(handler_);
    for_each_joint([&](auto f, auto j, auto) { b.write(joint_storage_id(f, j, kEffortLimit), f64_word(amps)); });
    b.wait();
}

void Hand::realtime_set_targets(const JointArray& targets) {
    JointGrid m;
    // Flat target 6 lands in row 1, column 2, which is finger 1, joint 2.
    for (std::size_t n = 0; n < 20; ++n) m[n / 4][n % 4] = targets[n];
    handler_.realtime_set_joint_target_position(m);
}

// Sends nothing: the answer comes from the words the handler already holds, and any value other
// than 0 counts as enabled.
std::array<bool, 20> Hand::cached_enables() {
    std::array<bool, 20> e;
    for_each_joint([&](auto f, auto j, auto n) { e[n] = handler_.get(joint_storage_id(f, j, kEnable)) != 0; });
    return e;
}

// Joints not marked in which are left untouched, so a caller can switch off one group and later
// restore exactly that group.
void Hand::write_enables(const std::array<bool, 20>& which, std::uint64_t value) {
    Batch b(handler_);
    for_each_joint([&](auto f, auto j, auto n) {
        if (which[n]) b.write(joint_storage_id(f, j, kEnable), value);
    });
    b.wait();
}

JointArray Hand::actual_effort() {
    if (version_less(system_firmware_version_, {1, 2, 0, 0}))
        throw std::runtime_error("Effort feedback requires firmware version >= 1.2.0 (current: " +
                                 version_text(system_firmware_version_) + ")");
    const auto m = handler_.realtime_get_joint_actual_effort();
    JointArray v;
    for (std::size_t n = 0; n < 20; ++n) v[n] = m[n / 4][n % 4];
    return v;
}

// Switches the enabled joints off, changes control mode and filter settings while they are off,
// and restores them before handing over the controller. attached_ is set last, so a throw on the
// way leaves the hand marked as free.
void Hand::attach(std::unique_ptr<IRealtimeController> controller, bool upstream) {
    if (!controller) throw std::invalid_argument("Controller pointer must not be null.");
    // Recorded before the first write, because this is the only note of which joints to switch on
    // again.
    const auto enabled = cached_enables();
    write_enables(enabled, 0);
    {
        Batch b(handler_);
        for_each_joint([&](auto f, auto j, auto) { b.write(joint_storage_id(f, j, kControlMode), 5); });
        b.write(kFilterEnable, 1);
        b.write(kFilterMode, upstream ? 2 : 0);
        b.write(kFilterPeriod, 2000);
        b.write(kRealtimeSwitch, 1);
        b.wait();
    }
    write_enables(enabled, 1);
    handler_.attach_realtime_controller(std::move(controller), upstream);
    attached_ = true;
}

// Puts the joints back in control mode 6, takes the controller from the handler and keeps it alive
// for a while. The caller's pointer is set to null and must not be used afterwards.
void Hand::detach(IRealtimeController*& controller) {
    std::exception_ptr held;
    // With the transport down the writes could not get through, so only the local part is done.
    if (!handler_.has_transport_error()) {
        try {
            const auto enabled = cached_enables();
            write_enables(enabled, 0);
            {
                Batch b(handler_);
                for_each_joint([&](auto f, auto j, auto) { b.write(joint_storage_id(f, j, kControlMode), 6); });
                b.write(kRealtimeSwitch, 0);
                b.wait();
            }
            write_enables(enabled, 1);
        } catch (...) {
            // Held back so that a failed write cannot stop the controller from being taken out of
            // the handler; it is rethrown at the end.
            held = std::current_exception();
        }
    }
    controller = nullptr;
    auto owned = handler_.detach_realtime_controller();
    // A step the library began before letting go may still be running: it ends first. A call the
    // library is about to make through a pointer it already read finds the controller still there.
    if (auto* gated = dynamic_cast<GatedController*>(owned.get())) gated->wait_idle();
    {
        constexpr auto kGrace = std::chrono::milliseconds(200);
        // Entries are added in time order, so trimming can stop at the first young one. They are
        // freed only when a later detach finds them older than 200 ms: one retired 150 ms ago
        // stays, one retired 250 ms ago goes.
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard l(retired_mu_);
        while (!retired_.empty() && now - retired_.front().first > kGrace) retired_.pop_front();
        retired_.emplace_back(now, std::move(owned));
    }
    // Cleared before either throw below, so another controller can be opened even after a detach
    // that reports an error.
    attached_ = false;
    // A transport error takes precedence over the held exception, which is then dropped.
    handler_.throw_if_transport_error();
    if (held) std::rethrow_exception(held);
}

// Joints filter in firmware: targets pass straight to the handler.
class Hand::CompatibleControllerOperator : public IController {
public:
    explicit CompatibleControllerOperator(Hand& h) : hand_(h) {}
    JointArray get_actual_positions() override {
        const auto m = hand_.handler().realtime_get_joint_actual_position();
        JointArray v;
        for (std::size_t n = 0; n < 20; ++n) v[n] = m[n / 4][n % 4];
        return v;
    }
    JointArray get_actual_effort() override { return hand_.actual_effort(); }
    void set_target_positions(const JointArray& t) override { hand_.realtime_set_targets(t); }
    // Nothing to undo: on this path no realtime controller was handed to the handler.
    void detach() override {}

private:
    Hand& hand_;
};

template <class Filter, bool Upstream>
class Hand::FilteredControllerOperator : public IController {
public:
    using Controller = FilteredController<Filter, Upstream>;
    FilteredControllerOperator(Hand& h, Controller* c) : hand_(h), controller_(c) {}
    // Errors are swallowed because a destructor must not throw. A caller who wants to see them
    // calls detach() first, after which this does nothing.
    ~FilteredControllerOperator() override {
        try {
            detach();
        } catch (...) {
        }
    }
    JointArray get_actual_positions() override {
        if constexpr (!Upstream) throw std::logic_error("Upstream is disabled.");
        else return attached().upstream_positions();
    }
    JointArray get_actual_effort() override {
        if constexpr (!Upstream) throw std::logic_error("Upstream is disabled.");
        else return hand_.actual_effort();
    }
    void set_target_positions(const JointArray& t) override { attached().set_targets(t); }
    void detach() override {
        if (!controller_) return;
        IRealtimeController* c = controller_;
        // Cleared before the call, so that a throw inside it does not lead the destructor to
        // detach a second time.
        controller_ = nullptr;
        hand_.detach(c);
    }

private:
    Controller& attached() {
        if (!controller_) throw std::logic_error("Realtime controller is detached.");
        return *controller_;
    }
    Hand& hand_;
    Controller* controller_;  // owned by the handler while attached
};

std::unique_ptr<IController> Hand::open_controller(bool upstream, double cutoff_hz) {
    // Only the cutoff frequency is sent here. It travels as the bits of a float in the low half of
    // the word, and attached_ is neither checked nor set.
    if (firmware_filter_) {
        Batch b(handler_);
        const auto word = Buffer8{std::bit_cast<std::uint32_t>(static_cast<float>(cutoff_hz))};
        for_each_joint([&](auto f, auto j, auto) { b.write(joint_storage_id(f, j, kCutoff), word); });
        b.wait();
        return std::make_unique<CompatibleControllerOperator>(*this);
    }
    if (attached_) throw std::logic_error("a realtime controller is already attached");
    const auto enabled = cached_enables();
    std::array<bool, 20> disabled;
    for (std::size_t n = 0; n < 20; ++n) disabled[n] = !enabled[n];
    // Positions are read with all twenty joints enabled. Joints that were off are switched on just
    // for the read, while those already on are not touched.
    write_enables(disabled, 1);
    (void)read_joint_positions();
    write_enables(disabled, 0);
    JointArray initial;
    // Taken from the handler's storage, which the read above has filled; that is why its return
    // value could be discarded.
    for_each_joint([&](auto f, auto j, auto n) { initial[n] = word_f64(handler_.get(joint_storage_id(f, j, kPosition))); });

    auto build = [&]<bool U>() -> std::unique_ptr<IController> {
        auto c = std::make_unique<FilteredController<filter::LowPass, U>>(cutoff_hz, initial);
        // Fetched before ownership moves away. The object itself does not move, so the pointer
        // stays good until the controller is detached.
        auto* raw = c.get();
        attach(std::move(c), U);
        return std::make_unique<FilteredControllerOperator<filter::LowPass, U>>(*this, raw);
    };
    // Upstream is a template argument, so the run-time flag has to pick between two separately
    // built types.
    return upstream ? build.template operator()<true>() : build.template operator()<false>();
}

}  // namespace vedozuvicpp::device
