// The native listing and connect of first-generation hands on the simulated USB bus, with the
// tactile glove module found through a fake tty tree. One manager serves every case of this
// binary, so each case uses names of its own and disconnects what it connected.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "kova/client/log.hpp"
#include "kova/hand_native/hand/session.hpp"
#include "kova/sdk/devices/kova_hand/composite.hpp"
#include "kova/sdk/manager.hpp"
#include "sim_fixture.hpp"

namespace kova::sdk {
namespace {

namespace sim = vedozuvicpp::sim;
namespace fs = std::filesystem;

// The cases put simulated hands, glove modules and tty entries in place, connect through the
// manager, and check the pairing, the serial numbers, the error texts and whether a hand can be
// opened again afterwards. The fixture resets the log capture and the tty tree around each case,
// and the helper cases at the end need neither. Captured lines show choices that the returned
// device does not, such as which glove was paired. This mutex guards them, as the sink may be
// called from other threads.
std::mutex g_log_mu;
std::vector<std::string> g_lines;
void sink(client::LogLevel, std::string_view, std::string_view text) {
    std::lock_guard l(g_log_mu);
    g_lines.emplace_back(text);
}
// Compares whole lines, so a change of wording in the manager's message fails the case;
// logged_containing below takes any part of a line.
bool logged(const std::string& line) {
    std::lock_guard l(g_log_mu);
    return std::find(g_lines.begin(), g_lines.end(), line) != g_lines.end();
}
std::size_t logged_containing(const std::string& part) {
    std::lock_guard l(g_log_mu);
    return std::count_if(g_lines.begin(), g_lines.end(), [&](auto& s) { return s.find(part) != std::string::npos; });
}

class NativeConnect : public hand_native::testing::SimBus {
protected:
    void SetUp() override {
        SimBus::SetUp();
        {
            // Lines left by an earlier case could satisfy a check of this one, so they go before
            // the sink is installed.
            std::lock_guard l(g_log_mu);
            g_lines.clear();
        }
        client::set_log_sink(&sink, client::LogLevel::Debug);
        // The process id and the case name keep binaries running side by side, and the cases
        // within one, out of each other's directories.
        tty_ = fs::temp_directory_path() / ("kova-tty-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(tty_);
        fs::create_directories(tty_);
        // Points the tty lookup at the fake tree, so the machine's own serial ports do not affect
        // the pairing.
        set_tty_class_root(tty_);
    }
    // The manager outlives the case, so whatever a case left connected, even after a failed
    // assertion, is dropped here. That happens first, while the simulated bus and the tty tree
    // still exist.
    void TearDown() override {
        (void)sdk_manager_disconnect_all();
        client::set_log_sink(nullptr);
        fs::remove_all(tty_);
        SimBus::TearDown();
    }
    // A tty entry whose serial attribute sits in "device/serial" or, with `up`, in "device/../serial".
    void tty(const std::string& entry, const std::string& serial, bool up = false) {
        fs::create_directories(tty_ / entry / "device");
        // The line break after the serial number has to be trimmed by the reader before it
        // compares.
        std::ofstream(up ? tty_ / entry / "serial" : tty_ / entry / "device" / "serial") << serial << "\n";
    }
    // The side is the raw number the hand reports: 0 is right and 1 is left, while 2 serves as an
    // invalid one. The two serial numbers are separate: usb is the one used in addresses, product
    // the one a connected device is known by.
    static sim::HandConfig hand(std::string usb, std::string product, std::uint8_t side, std::uint8_t bus = 1,
                                std::uint8_t addr = 4) {
        sim::HandConfig c;
        c.usb_serial = std::move(usb);
        c.product_sn = std::move(product);
        c.handedness = side;
        c.bus = bus;
        c.address = addr;
        return c;
    }
    static void glove(std::string sn) {
        sim::GloveConfig g;
        // The serial number is stored in two places of the configuration, and both get the same
        // value so that they cannot disagree.
        g.serial = sn;
        g.info.serial = sn;
        sim::add_glove(std::move(g));
    }
    // Gives null for a device without a native backend. The any_cast needs exactly this shared_ptr
    // type and throws on any other.
    static std::shared_ptr<kova_hand::VedoZuviComposite> composite_of(const Device& d) {
        auto* n = d.handle->native();
        return n ? std::static_pointer_cast<kova_hand::VedoZuviComposite>(
                       std::any_cast<std::shared_ptr<kova_hand::VedoZuviComposite>>(n->as_any_arc()))
                 : nullptr;
    }
    fs::path tty_;
};

TEST_F(NativeConnect, ListingGivesOneUsbEntryPerHand) {
    sim::add_hand(hand("KH-A", "P-A", 0, 3, 12));
    sim::add_hand(hand("KH-B", "P-B", 1, 1, 5));
    auto list = scan_cpp_native();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    // KH-A is expected first although its bus number is the higher one, so the listing is not
    // ordered by bus.
    const auto& a = (*list)[0];
    EXPECT_EQ(a.sn, "KH-A");
    EXPECT_EQ(a.model, "VedoZuvi");
    EXPECT_EQ(a.address, "usb:0483:2000:KH-A");
    // Bus and address are padded to three digits: 3 becomes 003 and 12 becomes 012.
    EXPECT_EQ(a.port, "usb:bus=003 addr=012");
    EXPECT_EQ(a.ip, std::nullopt);
    EXPECT_EQ(a.transport_type, client::TransportType::Usb);
    EXPECT_EQ((*list)[1].port, "usb:bus=001 addr=005");
    // Native hands count as Usb in the summary and are never merged with other entries.
    EXPECT_EQ(scan_summary(*list), "scan complete: 2 device(s) total (Usb: 2)");
}

TEST_F(NativeConnect, AddressPairsTheFirstGloveOfTheHandsSideThatHasATty) {
    sim::add_hand(hand("KH-A", "P-A", 1));  // reports 1: left
    glove("GLVJNOTTY");                       // left but no tty: never picked
    glove("GLVK0001");                           // right
    glove("GLVJ0001");
    glove("GLVJ0002");
    tty("ttyACM0", "GLVK0001");
    // Covers two things at once: blanks around the serial number, and the attribute lying one
    // level above "device".
    tty("ttyACM1", " GLVJ0001 ", /*up=*/true);
    tty("ttyACM2", "GLVJ0002");
    tty("ttyS0", "GLVJNOTTY");  // not a ttyACM entry
    // Of the gloves, GLVJNOTTY has no ttyACM entry and GLVK0001 is for the other side. GLVJ0001
    // and GLVJ0002 both qualify, and the earlier one must be taken.
    auto d = sdk_manager_connect(ConnectTarget::address("usb:0483:2000:KH-A"), "n_left");
    ASSERT_TRUE(d) << d.error().to_string();
    EXPECT_EQ(d->sn, "P-A");  // the reported serial number
    EXPECT_EQ(d->handle->discovered.address, "usb:0483:2000:KH-A");
    EXPECT_EQ(d->handle->kind(), client::BackendKind::CppNative);
    auto c = composite_of(*d);
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->has_glove());
    EXPECT_EQ(c->handedness(), static_cast<std::uint8_t>(Handedness::Left));
    EXPECT_TRUE(logged("tactile glove paired (handedness left, sn GLVJ0001)")) << ::testing::PrintToString(g_lines);
    // No shared-device work for a hand served in process.
    EXPECT_EQ(sdk_manager_entries("n_left"), (ManagerEntries{true, false, false, false}));
    ASSERT_TRUE(sdk_manager_disconnect("n_left"));
    EXPECT_EQ(sdk_manager_entries("n_left"), ManagerEntries{});
    // Disconnect released the hand.
    EXPECT_TRUE(hand_native::HandSession::open("KH-A"));
}

// The serial attributes are read through the regular-file opener: a FIFO in their place (it would
// block the connect for ever) or a device node (read without end) is passed over.
TEST_F(NativeConnect, SerialAttributesThatAreNotRegularFilesArePassedOver) {
    sim::add_hand(hand("KH-A", "P-A", 1));  // left
    glove("GLVJ0001");
    fs::create_directories(tty_ / "ttyACM0" / "device");
    ASSERT_EQ(::mkfifo((tty_ / "ttyACM0" / "device" / "serial").c_str(), 0600), 0);
    fs::create_directories(tty_ / "ttyACM1" / "device");
    fs::create_symlink("/dev/zero", tty_ / "ttyACM1" / "device" / "serial");
    auto d = sdk_manager_connect(ConnectTarget::address("usb:0483:2000:KH-A"), "n_fifo");
    ASSERT_TRUE(d) << d.error().to_string();
    EXPECT_FALSE(composite_of(*d)->has_glove());
    // The next connect uses the same name and the same hand, so both must be free first.
    ASSERT_TRUE(sdk_manager_disconnect("n_fifo"));
    // A readable entry beside them pairs.
    tty("ttyACM2", "GLVJ0001");
    auto e = sdk_manager_connect(ConnectTarget::address("usb:0483:2000:KH-A"), "n_fifo");
    ASSERT_TRUE(e) << e.error().to_string();
    EXPECT_TRUE(composite_of(*e)->has_glove());
    EXPECT_TRUE(logged("tactile glove paired (handedness left, sn GLVJ0001)")) << ::testing::PrintToString(g_lines);
}

TEST_F(NativeConnect, SerialNumberFallsBackToTheTargetThenToTheName) {
    // The hand reports an empty product serial number, which forces the fallbacks.
    sim::add_hand(hand("KH-A", "", 0));
    auto d = sdk_manager_connect(ConnectTarget::cpp_native(std::string("KH-A"), false), "n_tgt");
    ASSERT_TRUE(d) << d.error().to_string();
    EXPECT_EQ(d->sn, "KH-A");
    EXPECT_FALSE(composite_of(*d)->has_glove());
    EXPECT_EQ(composite_of(*d)->handedness(), static_cast<std::uint8_t>(Handedness::Right));
    ASSERT_TRUE(sdk_manager_disconnect("n_tgt"));

    // Neither the report nor the target gives a serial number now, so the connection name stands
    // in for it, in the address as well.
    auto e = sdk_manager_connect(ConnectTarget::cpp_native(std::nullopt, false), "n_name");
    ASSERT_TRUE(e) << e.error().to_string();
    EXPECT_EQ(e->sn, "n_name");
    EXPECT_EQ(e->handle->discovered.address, "usb:0483:2000:n_name");
    // The log was cleared in SetUp, so this covers both connects.
    EXPECT_EQ(logged_containing("tactile"), 0u);  // no pairing asked, none tried
}

TEST_F(NativeConnect, NoGloveOfTheSideRegistersTheHandAlone) {
    sim::add_hand(hand("KH-A", "P-A", 0));  // right
    // The glove is present and has a tty, so only its side can keep it from being paired.
    glove("GLVJ0001");
    tty("ttyACM0", "GLVJ0001");
    auto d = sdk_manager_connect(ConnectTarget::address("usb:0483:2000:KH-A"), "n_alone");
    ASSERT_TRUE(d) << d.error().to_string();
    EXPECT_FALSE(composite_of(*d)->has_glove());
    EXPECT_TRUE(logged("no tactile glove matching handedness right on bus \u2014 hand will register without tactile"));
}

TEST_F(NativeConnect, RefusedAliasReleasesTheNewHandAndKeepsTheFirst) {
    sim::add_hand(hand("KH-A", "P-A", 0));
    // Hand A is right and hand B is left, so the left glove stays free in the first connect and is
    // taken in the second. The refused connect therefore has two sessions to give back.
    sim::add_hand(hand("KH-B", "P-B", 1));
    glove("GLVJ0001");
    tty("ttyACM0", "GLVJ0001");
    auto first = sdk_manager_connect(ConnectTarget::address("usb:0483:2000:KH-A"), "n_dup");
    ASSERT_TRUE(first) << first.error().to_string();
    // The hand and its serial number are new, which leaves the name as the only cause for refusal.
    auto second = sdk_manager_connect(ConnectTarget::address("usb:0483:2000:KH-B"), "n_dup");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().to_string(),
              "Internal error: Protocol error: Alias 'n_dup' already in use by a connected device");
    // Hand B (and its glove) are free again; the first device is still the one registered.
    EXPECT_TRUE(hand_native::HandSession::open("KH-B"));
    // Opening succeeds only if the refused connect let go of the glove too.
    EXPECT_TRUE(hand_native::GloveSession::open("GLVJ0001"));
    auto kept = sdk_manager_get_device("n_dup");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->sn, "P-A");
}

TEST_F(NativeConnect, SecondHandWithTheSameSerialNumberIsRefusedAndReleased) {
    sim::add_hand(hand("KH-A", "P-SAME", 0));
    // Only the product serial number is shared; the USB serial number, the side and the name used
    // below all differ.
    sim::add_hand(hand("KH-B", "P-SAME", 1));
    auto first = sdk_manager_connect(ConnectTarget::address("usb:0483:2000:KH-A"), "n_sn1");
    ASSERT_TRUE(first) << first.error().to_string();
    auto second = sdk_manager_connect(ConnectTarget::address("usb:0483:2000:KH-B"), "n_sn2");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().to_string(),
              "Internal error: Protocol error: Serial number 'P-SAME' already connected as 'n_sn1'");
    EXPECT_TRUE(hand_native::HandSession::open("KH-B"));
    EXPECT_FALSE(sdk_manager_get_device("n_sn2"));
    ASSERT_TRUE(sdk_manager_get_device("n_sn1"));
    EXPECT_TRUE(sdk_manager_disconnect("n_sn1"));
}

TEST_F(NativeConnect, OpenAndHandednessFailures) {
    auto none = sdk_manager_connect(ConnectTarget::address("usb:0483:2000:NOPE"), "n_none");
    ASSERT_FALSE(none);
    // Only the start is compared, because the rest of the text comes from the failed open.
    EXPECT_TRUE(none.error().to_string().starts_with("Internal error: hand open: ")) << none.error().to_string();
    // The side is known only once the hand is open, so this failure comes with a session in hand,
    // and the last check of the case makes sure it was closed.
    sim::add_hand(hand("KH-X", "P-X", 2));
    auto bad = sdk_manager_connect(ConnectTarget::address("usb:0483:2000:KH-X"), "n_bad");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(), "Internal error: invalid handedness from device: 2");
    EXPECT_EQ(sdk_manager_entries("n_bad"), ManagerEntries{});
    EXPECT_TRUE(hand_native::HandSession::open("KH-X"));  // released
}

// -- helpers that need no device -------------------------------------------------------------

TEST(ManagerHelpers, NamesPrefixesAndSides) {
    EXPECT_EQ(strip_native_address_prefix("usb:0483:2000:SN1"), "SN1");
    // The bare prefix matches and leaves an empty string, while a prefix that differs in one digit
    // gives no value at all.
    EXPECT_EQ(strip_native_address_prefix("usb:0483:2000:"), "");
    EXPECT_EQ(strip_native_address_prefix("usb:0483:2001:SN1"), std::nullopt);
    // The fourth letter decides: J is left and K is right. With only three letters there is
    // nothing to decide by, and a lower-case j does not count.
    EXPECT_EQ(handedness_of_sn("KOVJ1"), Handedness::Left);
    EXPECT_EQ(handedness_of_sn("KOVK"), Handedness::Right);
    EXPECT_EQ(handedness_of_sn("KOV"), std::nullopt);
    EXPECT_EQ(handedness_of_sn("KOVj1"), std::nullopt);
}

TEST(ManagerHelpers, SummaryCountsZenohAtAnAddressAsUdp) {
    auto e = [](std::string address, client::TransportType t) {
        client::ZenohScanEntry x;
        x.address = std::move(address);
        x.transport_type = t;
        return x;
    };
    using T = client::TransportType;
    EXPECT_EQ(scan_summary({}), "scan complete: no devices found");
    // The Zenoh entry has a plain host and port, so it goes under Udp and no Zenoh count appears;
    // the tty and the native address make up the two Usb.
    EXPECT_EQ(scan_summary({e("/dev/ttyACM0", T::Usb), e("192.168.1.20:7447", T::Zenoh), e("usb:0483:2000:A", T::Usb)}),
              "scan complete: 3 device(s) total (Udp: 1, Usb: 2)");
    EXPECT_EQ(scan_summary({e("zenoh://A_1", T::Zenoh), e("10.0.0.2:6000", T::Udp)}),
              "scan complete: 2 device(s) total (Udp: 1, Zenoh: 1)");
}

TEST(ManagerHelpers, RecordConversionsKeepTheRules) {
    // For a Usb record the address becomes the port and ip stays empty; the missing serial number
    // turns into an empty string.
    const client::DiscoveredDevice usb{"/dev/ttyACM3", std::nullopt, std::nullopt, client::TransportType::Usb};
    auto e = scan_entry_from_discovered(usb);
    EXPECT_EQ(e.sn, "");
    EXPECT_EQ(e.port, "/dev/ttyACM3");
    EXPECT_EQ(e.ip, std::nullopt);
    // Back again: the serial number is present and empty.
    EXPECT_EQ(discovered_from_scan_entry(e).sn, std::optional<std::string>(""));
    const client::DiscoveredDevice udp{"10.0.0.2:6000", "S.1", "10.0.0.1", client::TransportType::Udp};
    auto u = scan_entry_from_discovered(udp);
    EXPECT_EQ(u.ip, "10.0.0.2:6000");
    EXPECT_EQ(u.port, std::nullopt);
    EXPECT_EQ(discovered_from_scan_entry(u), udp);
}

}  // namespace
}  // namespace kova::sdk
