/*
 * Runs hand sessions against a simulated hand and compares the exact register requests, log
 * records and typed errors they produce. A hand is configured and added to the bus first; opening
 * a session then reads versions, picks a start-up sequence from them and writes it to the joints.
 * Later calls go through the same register table, whose ids are 21 hand entries followed by 16 for
 * each of the 20 joints. The simulated hand records requests in order, so tests that look only at
 * later writes must clear that record after opening.
 */
#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <set>

#include "kova/hand_native/hand/hand.hpp"
#include "kova/hand_native/hand/session.hpp"
#include "sim_fixture.hpp"

namespace kova::hand_native {
namespace {

using testing::SimBus;
using K = NativeError::Kind;
namespace sim = vedozuvicpp::sim;
using testing::Writes;
using testing::jid;
using testing::writes_of;
using testing::all_joints;
// Floating-point registers are compared as raw 64-bit values, so the bits are kept and not
// converted: 1000.0 becomes 0x408F400000000000, not 1000.
std::uint64_t f64(double v) { return std::bit_cast<std::uint64_t>(v); }



// Gives all 20 joints firmware 6.4.0 in place of the default 6.3.0, which is enough to select the
// start-up path with the firmware filter.
sim::HandConfig filtering_config() {
    sim::HandConfig s;
    s.joint_firmware.fill({6, 4, 0, 'J'});
    return s;
}

// Reports a failed open with ADD_FAILURE because the ASSERT macros work only in functions that
// return void.
std::shared_ptr<HandSession> open_ok(std::string_view serial = "") {
    auto s = HandSession::open(serial);
    if (!s) ADD_FAILURE() << s.error().to_string();
    return s ? *s : nullptr;
}

class HandSessionTest : public SimBus {};

TEST_F(HandSessionTest, StorageTableFollowsTheObjectLayout) {
    auto hand = sim::add_hand();
    auto s = open_ok();
    const auto table = hand->storage_table();
    // 21 hand entries plus 5 fingers x 4 joints x 16 entries make 341.
    ASSERT_EQ(table.size(), 341u);
    using vedozuvicpp::protocol::StorageInfo;
    // The position in this list is the register id, so id 1 is object 0x5201 sub 1 and id 13 is
    // object 0x52A0 sub 3. Reordering rows changes the ids other tests rely on.
    const std::vector<std::tuple<std::uint16_t, std::uint8_t, std::uint8_t>> hand_entries = {
        {0x5090, 0x00, 0}, {0x5201, 0x01, 2}, {0x5201, 0x02, 2}, {0x5201, 0x03, 2}, {0x5202, 0x01, 2},
        {0x5202, 0x02, 2}, {0x5202, 0x03, 2}, {0x5202, 0x04, 2}, {0x5202, 0x05, 2}, {0x5202, 0x06, 2},
        {0x520A, 0x01, 2}, {0x520A, 0x09, 2}, {0x520A, 0x0A, 2}, {0x52A0, 0x03, 0}, {0x52A0, 0x04, 0},
        {0x52A0, 0x05, 0}, {0x52A4, 0x01, 1}, {0x52A4, 0x02, 1}, {0x52A4, 0x05, 2}, {0x52A4, 0x06, 2},
        {0x52A4, 0x07, 2}};
    for (std::uint16_t id = 0; id < 21; ++id) {
        auto [index, sub, size] = hand_entries[id];
        EXPECT_EQ(table[id].first, id);
        EXPECT_EQ(table[id].second, StorageInfo::make(index, sub, size)) << id;
    }
    // (index offset, sub, size code, flag bits) per joint entry.
    const std::vector<std::tuple<int, int, int, std::uint64_t>> joint_entries = {
        {0x01, 0x01, 2, 0}, {0x01, 0x02, 2, 0}, {0x02, 0x01, 1, 0}, {0x05, 0x08, 1, 0},
        {0x05, 0x13, 2, 0}, {0x05, 0x14, 2, 0}, {0x07, 0x02, 1, 1ull << 38}, {0x0B, 0x08, 2, 0},
        {0x0B, 0x09, 2, 0}, {0x0D, 0x04, 1, 0}, {0x3F, 0x00, 2, 0}, {0x40, 0x00, 1, 1ull << 33},
        {0x64, 0x00, 2, 1ull << 34}, {0x7A, 0x00, 2, 1ull << 34}, {0x0E, 0x1B, 2, 1ull << 34}, {0x0E, 0x1C, 2, 1ull << 34}};
    // Joint entries start right after the hand's 21 and run finger by finger, then joint by joint.
    std::size_t pos = 21;
    for (int f = 0; f < 5; ++f) {
        for (int j = 0; j < 4; ++j) {
            for (int off = 0; off < 16; ++off, ++pos) {
                auto [io, sub, size, flags] = joint_entries[off];
                // The first joint of fingers 1 to 4 differs: its last four entries carry an extra
                // flag bit, and the final two have their sub-indices exchanged. For finger 1,
                // entry 14 is id 21 + 64 + 14 = 99 and uses sub 0x1C instead of 0x1B.
                if (f > 0 && j == 0 && off >= 12) flags |= 1ull << 35;
                if (f > 0 && j == 0 && off == 14) sub = 0x1C;
                if (f > 0 && j == 0 && off == 15) sub = 0x1B;
                // Each finger spans 0x800 object indices and each joint 0x100. The last entry,
                // finger 4, joint 3, offset 15, is 0x2000 + 0x2000 + 0x300 + 0x0E = 0x430E, with
                // id 340.
                const auto index = static_cast<std::uint16_t>(0x2000 + 0x800 * f + 0x100 * j + io);
                EXPECT_EQ(table[pos].first, jid(f, j, off));
                EXPECT_EQ(table[pos].second.raw, StorageInfo::make(index, static_cast<std::uint8_t>(sub),
                                                                   static_cast<std::uint8_t>(size), flags).raw)
                    << "finger " << f << " joint " << j << " entry " << off;
            }
        }
    }
}

TEST_F(HandSessionTest, InitialisationRequestsAndWrites) {
    auto hand = sim::add_hand();  // hand 3.2.0-B, system 1.1.0, joints 6.3.0: no firmware filter
    auto s = open_ok();
    std::vector<std::uint16_t> reads;
    std::set<std::uint64_t> timeouts;
    // Splits the recorded traffic: reads keep their order, while the timeouts go into a set, which
    // ends with one element only if all requests used the same value.
    for (auto& r : hand->requests()) {
        if (!r.write) reads.push_back(r.id);
        timeouts.insert(r.timeout_ns);
    }
    // The hand version is read first, then entry 0 of every joint. Id 1 is then read a second
    // time, followed by id 3 and ids 4 to 9.
    std::vector<std::uint16_t> expected_reads = {1};
    for (int f = 0; f < 5; ++f)
        for (int j = 0; j < 4; ++j) expected_reads.push_back(jid(f, j, 0));
    for (std::uint16_t id : {1, 3, 4, 5, 6, 7, 8, 9}) expected_reads.push_back(id);
    EXPECT_EQ(reads, expected_reads);
    // The shared timeout is 500000000 ns, half a second.
    EXPECT_EQ(timeouts, std::set<std::uint64_t>{500000000});

    // Entry 11 is written as 0 on all joints before entry 2 changes their mode; it is the same
    // write that write_enabled(false) makes. The effort limit follows, and the hand-wide registers
    // 13 and 14 come last.
    Writes expected;
    all_joints(expected, 11, 0);
    all_joints(expected, 2, 6);
    all_joints(expected, 6, f64(1000.0));
    expected.emplace_back(13, 1);
    expected.emplace_back(14, 1);
    EXPECT_EQ(writes_of(*hand), expected);

    // With hand firmware 3.2.0 the log names the system version, 1.1.0, and the product serial,
    // not the hand and joint versions that older hands show.
    const std::vector<sim::LogRecord> log = {{2, "Using firmware version: 1.1.0, SN: KH2026SIM0001"},
                                             {1, "RPdo directly distribute enabled"},
                                             {1, "TPdo proactively report enabled"},
                                             {1, "Exception detect enabled"}};
    EXPECT_EQ(sim::log_records(), log);
}

// With the filter active, joints go to mode 9 instead of 6 and no effort limit is written.
// Registers 16, 17, 18 and 15 are set, in that order, ahead of 13 and 14.
TEST_F(HandSessionTest, InitialisationWithFirmwareFilter) {
    auto hand = sim::add_hand(filtering_config());
    auto s = open_ok();
    Writes expected;
    all_joints(expected, 11, 0);
    all_joints(expected, 2, 9);
    expected.insert(expected.end(), {{16, 1}, {17, 2}, {18, 1000}, {15, 1}, {13, 1}, {14, 1}});
    EXPECT_EQ(writes_of(*hand), expected);
}

TEST_F(HandSessionTest, OlderHandSkipsSystemVersionAndReportFeatures) {
    auto cfg = filtering_config();
    // Hand version 3.1.0 is below the point where the system version is read; 67 is the letter C,
    // logged as 3.1.0-C.
    cfg.hand_firmware = {3, 1, 0, 67};
    auto hand = sim::add_hand(cfg);
    auto s = open_ok();
    for (auto& r : hand->requests()) EXPECT_NE(r.id, 3) << "system version must not be read";
    Writes expected;
    all_joints(expected, 11, 0);
    all_joints(expected, 2, 9);
    // Registers 17 and 18 get 1 and 2000 here, against 2 and 1000 on the newer hand, and 13 and 14
    // are not written at all.
    expected.insert(expected.end(), {{16, 1}, {17, 1}, {18, 2000}, {15, 1}});
    EXPECT_EQ(writes_of(*hand), expected);
    const std::vector<sim::LogRecord> log = {{2, "Using firmware version: 3.1.0-C & 6.4.0-J"}, {1, "Firmware filter enabled"}};
    EXPECT_EQ(sim::log_records(), log);
}

TEST_F(HandSessionTest, InconsistentJointVersionsDisableFirmwareFilter) {
    auto cfg = filtering_config();
    cfg.hand_firmware = {3, 1, 0, 67};
    // Flat joint index 5 is finger 1, joint 1 (5 = 1 x 4 + 1), so the odd version appears in the
    // second row and second column of the logged matrix.
    cfg.joint_firmware[5] = {6, 5, 0, 'J'};
    auto hand = sim::add_hand(cfg);
    auto s = open_ok();
    const auto log = sim::log_records();
    // One header, five finger rows and one warning make seven records. The size is asserted first
    // because the checks below index up to 6.
    ASSERT_EQ(log.size(), 7u);
    EXPECT_EQ(log[0], (sim::LogRecord{2, "Using firmware version: 3.1.0-C & [Matrix]"}));
    EXPECT_EQ(log[1], (sim::LogRecord{2, "  6.4.0-J  6.4.0-J  6.4.0-J  6.4.0-J"}));
    EXPECT_EQ(log[2], (sim::LogRecord{2, "  6.4.0-J  6.5.0-J  6.4.0-J  6.4.0-J"}));
    EXPECT_EQ(log[6], (sim::LogRecord{3, "Inconsistent driver board firmware version detected"}));
    // No firmware filter: joints go to mode 6 with the default effort limit.
    Writes expected;
    all_joints(expected, 11, 0);
    all_joints(expected, 2, 6);
    all_joints(expected, 6, f64(1000.0));
    EXPECT_EQ(writes_of(*hand), expected);
}

TEST_F(HandSessionTest, OpenFailures) {
    // Each case damages a fresh hand before the open and names the serial to ask for and the error
    // expected.
    struct Case {
        std::string name;
        std::function<void(sim::SimHand&)> fault;
        std::string serial;
        NativeError expected;
    };
    const std::string sn = "KH-SIM-0001";
    auto not_found = NativeError::usb_not_found(0x0483, 0x2000, std::nullopt);
    // Constructor errors are sorted by their text: busy or claimed gives UsbBusy, "not found"
    // gives not-found, and the rest keep their text under InitFailed. Joint silence depends on how
    // many are silent: all 20 give InitFailed, while a few give not-found with the requested
    // serial. Object 0x52A0 sub 3 is register 13, so that case fails late, after the joints have
    // already answered.
    const std::vector<Case> cases = {
        {"old firmware", [](sim::SimHand& h) { h.set_object(0x5201, 1, vedozuvicpp::data::FirmwareVersionData{2, 9, 9, 0}.to_word()); }, "",
         NativeError::with_message(K::InitFailed, "The firmware version (2.9.9) is outdated. Please contact after-sales service for an upgrade.")},
        {"no joint answers", [](sim::SimHand& h) { for (int n = 0; n < 20; ++n) h.set_joint_responding(n, false); }, "",
         NativeError::with_message(K::InitFailed, "Failed to initialize hand: no response from device")},
        {"some joints silent", [](sim::SimHand& h) { h.set_joint_responding(6, false); h.set_joint_responding(19, false); }, sn,
         NativeError::usb_not_found(0x0483, 0x2000, sn)},
        {"configuration timeout", [](sim::SimHand& h) { h.set_object_failing(0x52A0, 0x03, true); }, "",
         NativeError::with_message(K::InitFailed, "Failed to initialize hand: configuration timed out")},
        {"busy", [](sim::SimHand& h) { h.set_constructor_error("LIBUSB_ERROR_BUSY: resource busy"); }, "", NativeError::of(K::UsbBusy)},
        {"claimed", [](sim::SimHand& h) { h.set_constructor_error("interface claimed by kernel driver"); }, "", NativeError::of(K::UsbBusy)},
        {"gone", [](sim::SimHand& h) { h.set_constructor_error("device not found on bus"); }, "", not_found},
        {"other", [](sim::SimHand& h) { h.set_constructor_error("LIBUSB_ERROR_IO: pipe error"); }, "",
         NativeError::with_message(K::InitFailed, "LIBUSB_ERROR_IO: pipe error")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture resets the bus once per test, so the loop does it for each case; otherwise
        // the earlier, damaged hands would still be there.
        sim::reset();
        auto hand = sim::add_hand();
        c.fault(*hand);
        auto s = HandSession::open(c.serial);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error(), c.expected) << s.error().to_string();
        // A failed open must also release the device, or a second attempt would find it busy.
        EXPECT_FALSE(hand->is_open());
    }
}

// Builds the library's Hand directly, because the session's error does not carry this text. Flat
// index 6 is finger 1, joint 2 (6 = 1 x 4 + 2).
TEST_F(HandSessionTest, SilentJointsAreNamedInTheMessage) {
    auto hand = sim::add_hand();
    hand->set_joint_responding(6, false);
    // Stays null when the constructor throws, so the delete at the end does nothing in the passing
    // case.
    vedozuvicpp::device::Hand* never = nullptr;
    try {
        never = new vedozuvicpp::device::Hand(nullptr);
        FAIL() << "constructed";
    } catch (const vedozuvicpp::device::TimeoutError& e) {
        EXPECT_STREQ(e.what(), "Failed to initialize hand: joint(s) not responding: finger(1).joint(2)");
    }
    delete never;
}

TEST_F(HandSessionTest, OpenPicksBySerialAndRefusesUnknownOrMissing) {
    auto none = HandSession::open("");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), NativeError::usb_not_found(0x0483, 0x2000, std::nullopt));

    sim::HandConfig a, b;
    b.usb_serial = "KH-SIM-0002";
    b.handedness = 1;
    auto ha = sim::add_hand(a);
    auto hb = sim::add_hand(b);
    auto unknown = HandSession::open("NOPE");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().to_string(), "USB device not found (vid=0483, pid=2000, sn=Some(\"NOPE\"))");
    // An unknown serial is refused before any register traffic, so neither attached hand is
    // disturbed.
    EXPECT_TRUE(ha->requests().empty());
    EXPECT_TRUE(hb->requests().empty());

    auto s = open_ok("KH-SIM-0002");
    EXPECT_TRUE(hb->is_open());
    EXPECT_FALSE(ha->is_open());
    EXPECT_EQ(*s->read_handedness(), 1);
    // The first session still holds this hand, so a second open must report busy and not share it.
    auto again = HandSession::open("KH-SIM-0002");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, K::UsbBusy);
}

TEST_F(HandSessionTest, ScanListsEveryHandInOrder) {
    sim::HandConfig a, b;
    b.usb_serial = "KH-SIM-0002";
    b.usb_openable = false;
    b.bus = 3;
    b.address = 7;
    sim::add_hand(a);
    sim::add_hand(b);
    sim::add_glove();  // other product: not listed
    // Order follows the bus. The second hand cannot be opened, so its serial is empty, but its
    // ids, bus and address are still reported.
    const auto list = HandSession::list_devices();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].serial, "KH-SIM-0001");
    EXPECT_EQ(list[1].serial, "");
    EXPECT_EQ(list[1].vid, 0x0483);
    EXPECT_EQ(list[1].pid, 0x2000);
    EXPECT_EQ(list[1].bus, 3);
    EXPECT_EQ(list[1].address, 7);
}

// Has the signature of a scan function so that it can be installed in place of the simulated scan.
std::vector<UsbScanRecord> broken_scan(std::uint16_t, std::uint16_t) { throw std::runtime_error("usb stack gone"); }

// The listing never fails: the real scan lists only the maker's hands (none on a machine without
// them, and then opening reports not-found), and a scan that breaks yields an empty list.
TEST_F(HandSessionTest, LibusbScanNeverFails) {
    // A null pointer selects the real scan, so the result depends on the machine running the test.
    // Only the ids of what it finds can be checked.
    set_usb_scan(nullptr);
    const auto hands = HandSession::list_devices();
    for (const auto& d : hands) {
        EXPECT_EQ(d.vid, 0x0483);
        EXPECT_EQ(d.pid, 0x2000);
    }
    // Opening is tried only when the scan found nothing, since otherwise the outcome would depend
    // on the attached hardware.
    if (hands.empty()) {
        auto r = HandSession::open("");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), NativeError::usb_not_found(0x0483, 0x2000, std::nullopt));
    }
    auto gloves = bridge_list_glove_devices();
    ASSERT_TRUE(gloves);
    set_usb_scan(&broken_scan);
    EXPECT_TRUE(HandSession::list_devices().empty());
    auto none = bridge_list_glove_devices();
    ASSERT_TRUE(none);
    EXPECT_EQ(tactile_info_vec_len(*none), 0u);
}

TEST_F(HandSessionTest, Reads) {
    sim::HandConfig cfg;
    cfg.handedness = 1;
    cfg.input_voltage = 23.5f;
    cfg.temperature = 41.25f;
    // Values differ from joint to joint, so a result stored under the wrong joint is noticed; only
    // the error codes repeat, as 0, 1, 2.
    for (int n = 0; n < 20; ++n) {
        cfg.positions[n] = 0.05 * n;
        cfg.upper_limits[n] = 1.0 + n;
        cfg.lower_limits[n] = -1.0 - n;
        cfg.bus_voltage[n] = 24000 + n;
        cfg.joint_temperature[n] = 30 + n;
        cfg.error_code[n] = n % 3;
    }
    auto hand = sim::add_hand(cfg);
    auto s = open_ok();
    EXPECT_EQ(*s->read_handedness(), 1);
    EXPECT_EQ(*s->read_firmware_version(), (vedozuvicpp::data::FirmwareVersionData{3, 2, 0, 'B'}.to_word()));
    EXPECT_EQ(*s->read_firmware_version() & 0xFF, 3u);  // major in the low byte
    EXPECT_EQ(*s->read_serial(), "KH2026SIM0001");
    EXPECT_EQ(*s->read_input_voltage(), 23.5f);
    EXPECT_EQ(*s->read_temperature(), 41.25f);
    EXPECT_EQ(*s->read_joint_positions(), cfg.positions);
    const auto diag = *s->get_diagnostics();
    EXPECT_EQ(diag.bus_voltage, cfg.bus_voltage);
    EXPECT_EQ(diag.temperature, cfg.joint_temperature);
    EXPECT_EQ(diag.error_code, cfg.error_code);
    // The first joint of fingers 1 to 4 keeps its limits under swapped sub-indices.
    const auto limits = *s->get_soft_limits();
    // Flat index 4 is the first joint of finger 1, where the limits must read 5.0 and -5.0.
    // Reading it with the sub-indices of finger 0 would exchange the two.
    EXPECT_EQ(limits.upper, cfg.upper_limits);
    EXPECT_EQ(limits.lower, cfg.lower_limits);
    Joints effort;
    // Nothing in this test sets the limit; 1000.0 is what opening the session wrote to every
    // joint.
    effort.fill(1000.0);
    EXPECT_EQ(*s->get_effort_limits(), effort);
}

TEST_F(HandSessionTest, ProductSerialEdgeCases) {
    // A serial made up only of '0' characters counts as none and reads as empty. A full 24
    // characters come back whole, and a NUL ends the text early. The explicit length 5 in the last
    // case is needed to get the NUL and the letters after it into the string.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"KH2026SIM0001", "KH2026SIM0001"},
        {std::string(24, '0'), ""},
        {"", ""},
        {"000", ""},
        {"ABCDEFGHIJKLMNOPQRSTUVWX", "ABCDEFGHIJKLMNOPQRSTUVWX"},
        {std::string("AB\0CD", 5), "AB"},
    };
    for (const auto& [stored, expected] : cases) {
        // Leaves a single hand on the bus, so the empty serial in open_ok selects the one just
        // configured.
        sim::reset();
        sim::HandConfig cfg;
        cfg.product_sn = stored;
        sim::add_hand(cfg);
        auto s = open_ok();
        EXPECT_EQ(*s->read_serial(), expected) << stored;
    }
}

TEST_F(HandSessionTest, ConfigurationWrites) {
    auto hand = sim::add_hand();
    auto s = open_ok();
    // Drops the start-up writes, which use some of the same joint entries, so that only the four
    // calls below are compared.
    hand->clear_requests();
    ASSERT_TRUE(s->write_enabled(true));
    ASSERT_TRUE(s->clear_all_faults());
    ASSERT_TRUE(s->set_effort_limit(0.75));
    ASSERT_TRUE(s->write_enabled(false));
    // Each call writes one entry on all 20 joints, finger by finger, so 80 writes are expected in
    // call order.
    Writes expected;
    all_joints(expected, 11, 1);
    all_joints(expected, 9, 1);
    all_joints(expected, 6, f64(0.75));
    all_joints(expected, 11, 0);
    EXPECT_EQ(writes_of(*hand), expected);
    Joints effort;
    effort.fill(0.75);
    EXPECT_EQ(*s->get_effort_limits(), effort);
}

TEST_F(HandSessionTest, FailedRequestsBecomeUsbIoWithTheTimeoutText) {
    auto hand = sim::add_hand();
    auto s = open_ok();
    // Object 0x5090 is register 0, the one read for handedness. A single failed request gives the
    // singular text without a count.
    hand->set_object_failing(0x5090, 0, true);
    auto r = s->read_handedness();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), NativeError::with_message(K::UsbIo, "Operation timed out while waiting for completion"));
    // Flat indices 3 and 4 are finger 0, joint 3 and finger 1, joint 0. Of the 20 writes two time
    // out, and the message gives that count.
    hand->set_joint_responding(3, false);
    hand->set_joint_responding(4, false);
    auto w = s->write_enabled(true);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().to_string(), "USB I/O error: 2 operations timed out while waiting for completion");
}

TEST_F(HandSessionTest, JointIndexBounds) {
    using vedozuvicpp::device::Hand;
    // 21 + 64 x 4 + 16 x 3 + 15 = 340, the last id in the 341-entry table.
    EXPECT_EQ(Hand::joint_storage_id(4, 3, 15), 340);
    try {
        Hand::joint_storage_id(5, 0, 0);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Index out of bounds! Possible values: 0, 1, 2, 3, 4.");
    }
    try {
        // Without the range check this would give 21 + 64 = 85, a valid id that belongs to finger
        // 1, joint 0, so the wrong joint would be addressed without an error.
        Hand::joint_storage_id(0, 4, 0);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Index out of bounds! Possible values: 0, 1, 2, 3.");
    }
}

TEST_F(HandSessionTest, ClosedSessionRefusesEverything) {
    auto hand = sim::add_hand();
    auto s = open_ok();
    ASSERT_TRUE(s->close());
    // Closing releases the device itself, not only the session's own state.
    EXPECT_FALSE(hand->is_open());
    EXPECT_FALSE(s->is_open());
    // Reads, writes, target positions and opening a controller must all return this same error
    // once the session is closed.
    const auto closed = NativeError::of(K::SessionClosed);
    EXPECT_EQ(s->read_handedness().error(), closed);
    EXPECT_EQ(s->write_enabled(true).error(), closed);
    EXPECT_EQ(s->get_soft_limits().error(), closed);
    EXPECT_EQ(s->set_target_position({}).error(), closed);
    EXPECT_EQ(s->open_controller(true, 5).error(), closed);
    EXPECT_TRUE(s->close());  // closing again changes nothing
}

}  // namespace
}  // namespace kova::hand_native
