// Device discovery against the simulated device: USB over a pseudo-terminal offered as a matching
// port, UDP broadcast inside network namespaces joined by veth pairs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "kova/client/discovery.hpp"
#include "kova/client/link_frame.hpp"
#include "kova/core/varint.hpp"
#include "kova/client/log.hpp"
#include "kova/client/session.hpp"
#include "kova/rt/core.hpp"
#include "netlab.hpp"
#include "sim_process.hpp"

namespace kova::client {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::NetDevice;
using test::NetLab;
using test::SimProcess;

struct LogLine {
    LogLevel level;
    std::string target;
    std::string text;
};

std::mutex g_log_mu;
std::vector<LogLine> g_log;

void capture(LogLevel level, std::string_view target, std::string_view text) {
    std::lock_guard l(g_log_mu);
    g_log.push_back({level, std::string(target), std::string(text)});
    if (std::getenv("KOVA_DISCOVERY_TEST_LOG")) {
        std::fprintf(stderr, "[%d] %.*s: %.*s\n", static_cast<int>(level), static_cast<int>(target.size()),
                     target.data(), static_cast<int>(text.size()), text.data());
    }
}

class LogCapture {
public:
    LogCapture() {
        std::lock_guard l(g_log_mu);
        g_log.clear();
        set_log_sink(capture, LogLevel::Trace);
    }
    ~LogCapture() { set_log_sink(nullptr); }
    // Lines of the discovery target, in order.
    std::vector<std::string> discovery_lines() const {
        std::lock_guard l(g_log_mu);
        std::vector<std::string> out;
        for (const auto& e : g_log) {
            if (e.target == "kova_client::discovery") out.push_back(e.text);
        }
        return out;
    }
    bool has(std::string_view text) const {
        std::lock_guard l(g_log_mu);
        return std::any_of(g_log.begin(), g_log.end(), [&](const LogLine& e) { return e.text == text; });
    }
    bool has_prefix(std::string_view text) const {
        std::lock_guard l(g_log_mu);
        return std::any_of(g_log.begin(), g_log.end(), [&](const LogLine& e) { return e.text.starts_with(text); });
    }
};

DiscoveredDevice rec(std::string address, std::optional<std::string> sn, std::optional<std::string> local_ip,
                     TransportType t) {
    return {std::move(address), std::move(sn), std::move(local_ip), t};
}

SerialPortLister offer(std::vector<SerialPortInfo> ports) {
    return [ports] { return std::expected<std::vector<SerialPortInfo>, std::string>(ports); };
}

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return f();
}

SerialPortInfo matching(const std::string& path) { return {path, kUsbVendorId, kUsbProductId, std::nullopt}; }

std::size_t discover_requests(SimProcess& sim, const char* transport) {
    std::size_t n = 0;
    for (const auto& f : sim.frames(0x00)) n += f["transport"] == transport;
    return n;
}

// --- merge rules --------------------------------------------------------------------------------

TEST(DiscoveryMerge, SameSubnetAndDedupTable) {
    struct Subnet { const char* a; const char* b; bool same; };
    for (auto c : {Subnet{"192.168.1.10", "192.168.1.200", true}, Subnet{"192.168.1.10", "192.168.2.10", false},
                   Subnet{"10.0.0.1", "10.0.0", false}, Subnet{"10.0.0.1.5", "10.0.0.1.5", false},
                   Subnet{"10.0.0.1", "010.0.0.1", false}, Subnet{"", "", false}}) {
        EXPECT_EQ(same_subnet(c.a, c.b), c.same) << c.a << " vs " << c.b;
    }

    using T = TransportType;
    const auto usb = rec("/dev/ttyACM0", "KV.001", std::nullopt, T::Usb);
    const auto udp = rec("10.1.1.5:6000", "KV.001", "10.1.1.2", T::Udp);
    const auto zen = rec("zenoh://KV_001", "KV_001", std::nullopt, T::Zenoh);
    const auto zen_ip = rec("10.1.1.9:7447", "KV_001", "10.1.1.2", T::Zenoh);
    const auto anon1 = rec("10.1.1.7:6000", std::nullopt, "10.1.1.2", T::Udp);
    const auto anon2 = rec("10.1.1.7:6000", std::nullopt, "10.1.1.2", T::Udp);
    const auto other = rec("zenoh://B", "B", std::nullopt, T::Zenoh);
    const auto udp_other = rec("10.1.1.6:6000", "KV_001", "10.1.1.2", T::Udp);
    const auto cut_a = rec("10.1.1.5:6000", "KOVA0123456789AB", "10.1.1.2", T::Udp);
    const auto cut_b = rec("10.1.1.6:6000", "KOVA0123456789AB", "10.1.1.2", T::Udp);
    const auto cut_usb = rec("/dev/ttyACM0", "KOVA0123456789AB", std::nullopt, T::Usb);
    const auto cut_zen = rec("zenoh://KOVA0123456789AB", "KOVA0123456789AB", std::nullopt, T::Zenoh);
    struct Case {
        const char* name;
        std::vector<DiscoveredDevice> in, out;
    };
    const Case cases[] = {
        {"first wins", {usb, udp}, {usb}},
        {"first wins, either order", {udp, usb}, {udp}},
        {"dotted and underscore serials match; direct record stays", {usb, zen}, {usb}},
        {"direct record replaces zenoh:// in place", {zen, other, udp}, {udp, other}},
        {"a plain address never gives way to a later one", {zen_ip, usb}, {zen_ip}},
        {"zenoh:// does not replace zenoh://", {zen, rec("zenoh://KV.001", "KV.001", std::nullopt, T::Zenoh)}, {zen}},
        {"records without sn never merge", {anon1, anon2, usb}, {anon1, anon2, usb}},
        // Reached directly, each device reports its own serial number: sharing a key makes them no one device.
        {"direct records of serial numbers sharing a key are two devices", {usb, zen, udp_other}, {usb, udp_other}},
        {"the same serial number reached twice is one device", {udp_other, udp_other}, {udp_other}},
        {"a serial number under 16 bytes at two addresses is one device", {udp, rec("10.1.1.8:6000", "KV.001", "10.1.1.2", T::Udp)},
         {udp}},
        // A 16-byte field may begin two longer serial numbers: every address that answers is listed.
        {"a full field at two addresses is two records", {cut_a, cut_b}, {cut_a, cut_b}},
        {"a full field over USB and UDP is two records", {cut_usb, cut_a}, {cut_usb, cut_a}},
        {"a full field at one address is one record", {cut_a, cut_a}, {cut_a}},
        {"a full field's Zenoh record still gives way", {cut_zen, cut_a, cut_b}, {cut_a, cut_b}},
        {"empty", {}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(dedup_discovered_devices(c.in), c.out) << c.name;
    // By serial number alone (a choice by handedness): first wins, as for shorter ones.
    EXPECT_EQ(dedup_discovered_devices({cut_usb, cut_a, cut_b}, false), std::vector<DiscoveredDevice>{cut_usb});
    EXPECT_EQ(dedup_discovered_devices({cut_zen, cut_a, cut_b}, false), std::vector<DiscoveredDevice>{cut_a});
    EXPECT_EQ(dedup_discovered_devices({usb, zen, udp_other}, false), (std::vector<DiscoveredDevice>{usb, udp_other}));
}

TEST(DiscoveryMerge, UdpRepliesOfAFullFieldAreKeptPerAddress) {
    using T = TransportType;
    const std::string field = "KOVA0123456789AB";
    UdpScanResult r;
    r.merge(rec("10.1.1.5:6000", field, "10.9.9.2", T::Udp));
    r.merge(rec("10.1.1.6:6000", field, "10.1.1.2", T::Udp));
    r.merge(rec("10.1.1.5:6000", field, "10.1.1.2", T::Udp));  // the first again, from a nearer interface
    r.merge(rec("10.1.1.7:6000", "KOVA0123456789A", "10.1.1.2", T::Udp));
    r.merge(rec("10.1.1.8:6000", "KOVA0123456789A", "10.1.1.2", T::Udp));  // 15 bytes: the whole, one device
    EXPECT_EQ(std::move(r).take(), (std::vector<DiscoveredDevice>{
                                       rec("10.1.1.5:6000", field, "10.1.1.2", T::Udp),
                                       rec("10.1.1.6:6000", field, "10.1.1.2", T::Udp),
                                       rec("10.1.1.7:6000", "KOVA0123456789A", "10.1.1.2", T::Udp),
                                   }));
    EXPECT_FALSE(discover_field_may_be_cut("KOVA0123456789A"));
    EXPECT_TRUE(discover_field_may_be_cut(field));
}

// --- USB over a pseudo-terminal -----------------------------------------------------------------

class UsbScan : public ::testing::Test {
protected:
    SimProcess sim_{{"--serial-number", "KOVA.USB.0001"}};
};

TEST_F(UsbScan, FindsTheSerialNumberThroughFaultyBytes) {
    // The false header announces 1000 payload bytes that never come.
    const std::string false_header = "4b1001000000000000000000000000000000e803";
    struct Case { const char* name; json rules; };
    const Case cases[] = {
        {"clean reply", json::array()},
        {"garbage bytes before the reply", json::array({{{"action", "garbage"}, {"bytes", "00ff134b00"}}})},
        {"false magic byte with a long plausible header",
         json::array({{{"action", "garbage"}, {"bytes", "4b" + false_header.substr(2, 34)}}})},
        {"oversize header before the reply", json::array({{{"action", "oversize"}}})},
        {"reply in pieces", json::array({{{"action", "split"}, {"pieces", 4}, {"gap_ms", 40}}})},
    };
    for (const auto& c : cases) {
        sim_.rules(c.rules);
        LogCapture logs;
        auto found = scan_usb(offer({matching(sim_.pty)}));
        ASSERT_EQ(found.size(), 1u) << c.name;
        EXPECT_EQ(found[0], rec(sim_.pty, "KOVA.USB.0001", std::nullopt, TransportType::Usb)) << c.name;
        EXPECT_TRUE(logs.has("USB scan: discovered device SN 'KOVA.USB.0001' on " + sim_.pty)) << c.name;
    }
    // Every probe was DISCOVER with argument 0.
    for (const auto& f : sim_.frames(0x00)) EXPECT_EQ(f["payload"], "0100");
}

TEST_F(UsbScan, LateReplyIsNotSeenAndOtherPortsAreNotProbed) {
    sim_.rules(json::array({{{"action", "delay"}, {"delay_ms", 700}}}));
    LogCapture logs;
    auto found = scan_usb(offer({{"/dev/null", 0x0483, 0x5701, std::nullopt},
                                 {sim_.pty, 0x1234, kUsbProductId, std::nullopt},
                                 {"/dev/does-not-exist", kUsbVendorId, kUsbProductId, std::nullopt},
                                 matching(sim_.pty)}));
    EXPECT_TRUE(found.empty());
    EXPECT_EQ(discover_requests(sim_, "serial"), 1u);  // only the matching entry was probed
    EXPECT_TRUE(logs.has("USB scan: no DISCOVER response on " + sim_.pty + ", device will be ignored"));
    EXPECT_FALSE(logs.has_prefix("USB scan: no DISCOVER response on /dev/does-not-exist"));
    // A failed listing finds nothing.
    EXPECT_TRUE(scan_usb([] { return std::expected<std::vector<SerialPortInfo>, std::string>(
                                  std::unexpect, "no udev"); }).empty());
}

TEST_F(UsbScan, PortHeldByASessionIsSkippedAndTheSessionLosesNothing) {
    ClientConnectOptions o;
    o.auto_time_sync_interval = std::nullopt;
    auto s = DeviceSession::connect_usb(sim_.pty, o);
    ASSERT_TRUE(s) << s.error().to_string();
    std::optional<StreamSubscription> sub;
    {
        auto r = (*s)->subscribe("imu", 0x0105, 2);
        ASSERT_TRUE(r) << r.error().to_string();
        sub.emplace(std::move(*r));
    }
    const std::size_t handshakes = discover_requests(sim_, "serial");
    const int kSamples = 120;
    sim_.command({{"cmd", "stream"}, {"transport", "serial"}, {"stream_id", sub->stream_id()}, {"count", kSamples},
                  {"rate_hz", 200}, {"size", 40}, {"wait", false}});
    LogCapture logs;
    auto found = scan_usb(offer({matching(sim_.pty)}));
    EXPECT_TRUE(found.empty());
    EXPECT_TRUE(logs.has("USB scan: " + sim_.pty + " is in use by this process, skipped"));
    for (int k = 0; k < kSamples; ++k) {
        auto got = rt::wait_for(sub->receiver().recv(), 5s);
        ASSERT_TRUE(got && *got) << "sample " << k;
        EXPECT_EQ(***got, test::pattern(40, k)) << "sample " << k;
    }
    const std::vector<std::uint8_t> value = {0x5A, 0x01};
    ASSERT_TRUE((*s)->set_raw(0x0001, 0, value));  // requests after the scan still get their own replies
    auto v = (*s)->get_raw(0x0001, 0);
    ASSERT_TRUE(v) << v.error().to_string();
    EXPECT_EQ(*v, value);
    EXPECT_EQ(discover_requests(sim_, "serial"), handshakes);
    // Once the session is gone the port is probed again.
    sub.reset();
    s->reset();
    auto again = scan_usb(offer({matching(sim_.pty)}));
    ASSERT_EQ(again.size(), 1u);
}

TEST(SerialPorts, SystemListingNamesDeviceNodes) {
    auto ports = list_serial_ports();
    ASSERT_TRUE(ports) << ports.error();
    for (const auto& p : *ports) {
        EXPECT_TRUE(p.path.starts_with("/dev/")) << p.path;
        EXPECT_EQ(p.vendor_id.has_value(), p.product_id.has_value()) << p.path;  // both for USB ports, else neither
    }
}

TEST_F(UsbScan, SessionOpenedDuringAProbeWaitsForIt) {
    // The probe's reply comes late; a session opened meanwhile must not have its own reply read
    // by the probe, nor the probe's by it.
    sim_.rules(json::array({{{"action", "delay"}, {"delay_ms", 200}, {"msg_type", 0}, {"times", 1}}}));
    std::vector<DiscoveredDevice> found;
    std::thread scan([&] { found = scan_usb(offer({matching(sim_.pty)})); });
    ASSERT_TRUE(eventually([&] { return discover_requests(sim_, "serial") == 1; }));
    ClientConnectOptions o;
    o.auto_time_sync_interval = std::nullopt;
    auto s = DeviceSession::connect_usb(sim_.pty, o);
    scan.join();
    ASSERT_TRUE(s) << s.error().to_string();
    EXPECT_EQ(found, std::vector{rec(sim_.pty, "KOVA.USB.0001", std::nullopt, TransportType::Usb)});
    const auto all = sim_.all_frames();
    ASSERT_GE(all.size(), 2u);
    // The session's first frame reached the device only after the probe had its answer.
    EXPECT_GE(all[1]["t"].get<double>() - all[0]["t"].get<double>(), 0.18);
}

// --- UDP inside network namespaces --------------------------------------------------------------

#define ENTER_NETLAB()                                                      \
    do {                                                                    \
        if (auto why = NetLab::enter()) GTEST_SKIP() << *why;               \
    } while (0)

TEST(UdpScan, FindsDeviceThroughTheInterfaceAndReadsItsAddress) {
    ENTER_NETLAB();
    NetDevice dev("KOVA.UDP.0001");
    ASSERT_TRUE(dev.attach("kh1", "192.0.2.1/24", "kd1", "192.0.2.2/24"));

    // No address in the reply: the sender's.
    LogCapture logs;
    auto found = scan_udp();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0], rec("192.0.2.2:50000", "KOVA.UDP.0001", "192.0.2.1", TransportType::Udp));
    EXPECT_TRUE(logs.has("Found local interfaces: [(\"kh1\", \"192.0.2.1\")]"));
    EXPECT_TRUE(logs.has("Broadcast from kh1 (192.0.2.1)"));
    EXPECT_TRUE(logs.has("UDP scan: found device at 192.0.2.2:50000 - SN: KOVA.UDP.0001 (local_ip: 192.0.2.1)"));
    auto req = dev.sim().frames(0x00);
    ASSERT_EQ(req.size(), 1u);
    EXPECT_NE(req[0]["payload"], "0100");  // names the reply port

    // An advertised address other than 7447 is taken as it is.
    dev.sim().command({{"cmd", "identity"}, {"ip", {192, 0, 2, 40}}, {"port", 6000}});
    EXPECT_EQ(scan_udp(), std::vector{rec("192.0.2.40:6000", "KOVA.UDP.0001", "192.0.2.1", TransportType::Udp)});

    // Port 7447: a Zenoh endpoint, with the plain address.
    dev.sim().command({{"cmd", "identity"}, {"ip", {192, 0, 2, 77}}, {"port", 7447}});
    LogCapture zlogs;
    EXPECT_EQ(scan_udp(), std::vector{rec("192.0.2.77:7447", "KOVA.UDP.0001", "192.0.2.1", TransportType::Zenoh)});
    EXPECT_TRUE(zlogs.has("UDP scan: found ZENOH device at 192.0.2.77:7447 - SN: KOVA.UDP.0001 (local_ip: 192.0.2.1)"));

    // A refusal is no device.
    dev.sim().rules(json::array({{{"action", "status"}, {"status", 5}}}));
    LogCapture none;
    EXPECT_TRUE(scan_udp().empty());
    EXPECT_TRUE(none.has("UDP scan: found 0 devices"));
    EXPECT_TRUE(none.has_prefix("UDP broadcast: complete after "));
}

TEST(UdpScan, DeviceOnTwoInterfacesIsListedOncePreferringItsSubnet) {
    ENTER_NETLAB();
    NetDevice dev("KOVA.UDP.0002");
    ASSERT_TRUE(dev.attach("kh1", "192.0.2.1/24", "kd1", "192.0.2.2/24"));
    ASSERT_TRUE(dev.attach("kh2", "198.51.100.1/24", "kd2", "198.51.100.2/24"));

    // The device lives in the second interface's /24: the second answer replaces the first.
    dev.sim().command({{"cmd", "identity"}, {"ip", {198, 51, 100, 2}}, {"port", 6000}});
    LogCapture logs;
    auto found = scan_udp();
    EXPECT_EQ(found, std::vector{rec("198.51.100.2:6000", "KOVA.UDP.0002", "198.51.100.1", TransportType::Udp)});
    EXPECT_TRUE(logs.has("Found local interfaces: [(\"kh1\", \"192.0.2.1\"), (\"kh2\", \"198.51.100.1\")]"));
    EXPECT_TRUE(logs.has("Replacing device KOVA.UDP.0002 local_addr: Some(\"192.0.2.1\") -> Some(\"198.51.100.1\") "
                         "(same subnet preferred)"));
    EXPECT_EQ(discover_requests(dev.sim(), "discover"), 2u);

    // The device lives in the first interface's /24: the first answer stays.
    dev.sim().command({{"cmd", "identity"}, {"ip", {192, 0, 2, 2}}, {"port", 6000}});
    LogCapture logs2;
    EXPECT_EQ(scan_udp(), std::vector{rec("192.0.2.2:6000", "KOVA.UDP.0002", "192.0.2.1", TransportType::Udp)});
    EXPECT_FALSE(logs2.has_prefix("Replacing device"));
}

TEST(UdpScan, HostWithoutIpv4SendsNothing) {
    ENTER_NETLAB();
    // An interface that is up but has no IPv4 address (and IPv6 off, so it stays silent).
    for (const char* conf : {"default", "all"}) {
        std::ofstream(std::string("/proc/sys/net/ipv6/conf/") + conf + "/disable_ipv6") << "1\n";
    }
    ASSERT_TRUE(NetLab::link(0, "kh1", "", "kd1", ""));
    const auto before = test::tx_packets_total();
    LogCapture logs;
    EXPECT_TRUE(scan_udp().empty());
    EXPECT_EQ(test::tx_packets_total(), before);
    EXPECT_TRUE(logs.has("No local interfaces found"));
    EXPECT_FALSE(logs.has_prefix("Broadcast from"));
}

// --- replies from a hostile network -------------------------------------------------------------

// A host in a network namespace of its own that answers every DISCOVER it receives with `replies`
// replies, each with a serial number of its own ("F", its letter, the index), spread over the
// reply window as a flooding device would send them.
class FloodHost {
public:
    FloodHost(std::size_t replies, char letter) : replies_(replies), letter_(letter) {
        int to_child[2], to_parent[2];
        if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(to_parent, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            ::close(to_child[1]);
            ::close(to_parent[0]);
            ::_exit(serve(to_child[0], to_parent[1]));
        }
        ::close(to_child[0]);
        ::close(to_parent[1]);
        cmd_ = to_child[1];
        ack_ = to_parent[0];
        ok_ = wait_ack();  // its namespace exists
    }
    ~FloodHost() {
        ::close(cmd_);  // the host ends when its command pipe closes
        ::close(ack_);
        int st = 0;
        ::waitpid(pid_, &st, 0);
    }
    // A veth pair into the host's namespace, then the host starts answering.
    bool attach(const std::string& host_if, const std::string& host_cidr, const std::string& dev_if,
                const std::string& dev_cidr) {
        return ok_ && NetLab::link(pid_, host_if, host_cidr, dev_if, dev_cidr);
    }
    bool start() { return ::write(cmd_, "g", 1) == 1 && wait_ack(); }

private:
    bool wait_ack() {
        char c = 0;
        return ::read(ack_, &c, 1) == 1 && c == 'y';
    }
    int serve(int cmd, int ack) {
        if (::unshare(CLONE_NEWNET) != 0 || !test::run_quiet("ip link set lo up")) return 1;
        char c = 'y';
        if (::write(ack, &c, 1) != 1 || ::read(cmd, &c, 1) != 1) return 1;
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(kDiscoveryPort);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return 1;
        // Encoded before the first DISCOVER.
        std::vector<std::vector<std::uint8_t>> flood;
        {
            for (std::size_t i = 0; i < replies_; ++i) {
                char sn[17] = {};
                std::snprintf(sn, sizeof sn, "F%c%zu", letter_, i);
                std::vector<std::uint8_t> p = {0, 0, 1, 0, 1, 2, 3, 0};  // status 0, code 0, firmware, port 0
                p.insert(p.end(), sn, sn + 16);
                p.insert(p.end(), {0, 0, 0, 0});
                LinkFrame f = frame_new(MessageType::DiscoverResp, 0, 0);
                f.header.seq = static_cast<std::uint32_t>(i);
                (void)frame_set_payload(f, p);
                std::vector<std::uint8_t> out(64);
                out.resize(*frame_encode(f, out));
                flood.push_back(std::move(out));
            }
        }
        c = 'y';
        if (::write(ack, &c, 1) != 1) return 1;
        for (;;) {
            pollfd p[2] = {{cmd, POLLIN, 0}, {fd, POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) return 1;
            if (p[0].revents) return 0;
            std::uint8_t buf[1500];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0) continue;
            auto req = frame_decode({buf, static_cast<std::size_t>(n)});
            if (!req || req->header.msg_type != 0x00) continue;
            auto payload = req->payload_bytes();
            const std::uint8_t* q = payload.data() + 1;
            std::uint16_t port = 0;
            if (payload.empty() || core::varint::read(q, payload.data() + payload.size(), port) != core::varint::ReadStatus::Ok) {
                continue;
            }
            if (port) from.sin_port = htons(port);
            // Paced over 350 ms; the replies that the scan's socket has no room for are lost, as on a
            // real network.
            const auto start = std::chrono::steady_clock::now();
            for (std::size_t i = 0; i < flood.size(); ++i) {
                const auto n = static_cast<long long>(flood.size());
                if (i % 64 == 0) std::this_thread::sleep_until(start + std::chrono::microseconds(350'000LL * static_cast<long long>(i) / n));
                (void)::sendto(fd, flood[i].data(), flood[i].size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
            }
        }
    }

    std::size_t replies_;
    char letter_;
    pid_t pid_ = -1;
    int cmd_ = -1, ack_ = -1;
    bool ok_ = false;
};

std::atomic<std::size_t> g_warnings{0};
void count_warnings(LogLevel level, std::string_view, std::string_view text) {
    if (level == LogLevel::Warn && text.starts_with("UDP scan: more than ")) ++g_warnings;
}

// Hosts answering each DISCOVER with 100,000 replies of distinct serial numbers, on two interfaces:
// the scan still ends about when its receive windows do, and keeps at most the bound per interface.
TEST(UdpScan, ReplyFloodEndsOnTimeAndIsBounded) {
    ENTER_NETLAB();
    constexpr std::size_t kReplies = 100'000;
    FloodHost a(kReplies, 'A'), b(kReplies, 'B');
    ASSERT_TRUE(a.attach("kh1", "192.0.2.1/24", "kd1", "192.0.2.2/24"));
    ASSERT_TRUE(b.attach("kh2", "198.51.100.1/24", "kd2", "198.51.100.2/24"));
    ASSERT_TRUE(a.start() && b.start());
    g_warnings = 0;
    set_log_sink(count_warnings, LogLevel::Info);  // as an application logs; no line per datagram
    const auto start = std::chrono::steady_clock::now();
    const auto found = scan_udp();
    const auto took = std::chrono::steady_clock::now() - start;
    set_log_sink(nullptr);
    EXPECT_LT(took, 2 * 400ms + 4s);  // a flood must not hold the scan past its receive windows
    std::size_t per_interface[2] = {};
    std::set<std::string> sns;
    for (const auto& d : found) {
        ASSERT_TRUE(d.sn && d.local_ip);
        const int k = *d.local_ip == "192.0.2.1" ? 0 : 1;
        EXPECT_EQ(d.sn->substr(0, 2), k ? "FB" : "FA") << *d.sn << " via " << *d.local_ip;
        ++per_interface[k];
        sns.insert(*d.sn);
    }
    EXPECT_EQ(sns.size(), found.size());
    // A busy or slow machine takes fewer than the bound within a receive window (the rest are lost
    // at the socket, as on a real network); never more, and the warning comes at most once per
    // interface.
    std::size_t full = 0;
    for (const std::size_t n : per_interface) {
        EXPECT_TRUE(n > 0 && n <= kMaxUdpDevicesPerInterface) << n;
        full += n == kMaxUdpDevicesPerInterface;
    }
    EXPECT_LE(g_warnings.load(), full);
}

// A serial number is the device's text: in every log line it is written with its control characters
// escaped, on the USB road and the UDP road, so that no line of the log is forged; the record keeps it.
TEST(DiscoverDevices, SerialNumberWithANewlineNeverStartsALogLine) {
    ENTER_NETLAB();
    const std::string sn = "KV\n[FAKE] ok\r";
    NetDevice dev(sn, true);
    ASSERT_TRUE(dev.attach("kh1", "192.0.2.1/24", "kd1", "192.0.2.2/24"));
    const std::string pty = dev.sim().pty;
    DiscoveryScans scans;
    scans.usb = [&] { return scan_usb(offer({matching(pty)})); };
    scans.zenoh = [] { return std::vector{rec("zenoh://Z\n1", "Z\n1", std::nullopt, TransportType::Zenoh)}; };
    LogCapture logs;
    const auto found = discover_devices(scans);
    EXPECT_EQ(found, (std::vector{rec(pty, sn, std::nullopt, TransportType::Usb),
                                  rec("zenoh://Z\n1", "Z\n1", std::nullopt, TransportType::Zenoh)}));
    {
        std::lock_guard l(g_log_mu);
        for (const auto& e : g_log) {
            EXPECT_EQ(e.text.find_first_of("\r\n"), std::string::npos) << e.text;
        }
    }
    EXPECT_TRUE(logs.has("USB scan: discovered device SN 'KV\\n[FAKE] ok\\r' on " + pty));
    EXPECT_TRUE(logs.has("UDP scan: found device at 192.0.2.2:50000 - SN: KV\\n[FAKE] ok\\r (local_ip: 192.0.2.1)"));
    EXPECT_TRUE(logs.has("  - KV\\n[FAKE] ok\\r (USB: " + pty + ")"));
    EXPECT_TRUE(logs.has("  - Z\\n1 (Zenoh: zenoh://Z\\n1)"));
}

// --- discover_devices ---------------------------------------------------------------------------

TEST(DiscoverDevices, ScansInParallelMergeAndLogEachKind) {
    ENTER_NETLAB();
    // One device reached over USB and UDP (the USB record stays), a second device that is a
    // Zenoh endpoint; the liveliness scan reports both by key and one more.
    NetDevice dev("KOVA.0001", true);
    ASSERT_TRUE(dev.attach("kh1", "192.0.2.1/24", "kd1", "192.0.2.2/24"));
    NetDevice zen("KOVA.0002");
    ASSERT_TRUE(zen.attach("kh2", "198.51.100.1/24", "kd2", "198.51.100.2/24"));
    zen.sim().command({{"cmd", "identity"}, {"ip", {198, 51, 100, 2}}, {"port", 7447}});
    const std::string pty = dev.sim().pty;

    DiscoveryScans scans;
    scans.usb = [&] { return scan_usb(offer({matching(pty)})); };
    scans.zenoh = [] {
        return std::vector{rec("zenoh://KOVA_0001", "KOVA_0001", std::nullopt, TransportType::Zenoh),
                           rec("zenoh://KOVA_0002", "KOVA_0002", std::nullopt, TransportType::Zenoh),
                           rec("zenoh://KOVA_0003", "KOVA_0003", std::nullopt, TransportType::Zenoh)};
    };
    LogCapture logs;
    auto found = discover_devices(scans);
    EXPECT_EQ(found, (std::vector{rec(pty, "KOVA.0001", std::nullopt, TransportType::Usb),
                                  rec("198.51.100.2:7447", "KOVA.0002", "198.51.100.1", TransportType::Zenoh),
                                  rec("zenoh://KOVA_0003", "KOVA_0003", std::nullopt, TransportType::Zenoh)}));
    // The count lines come as each scan is joined (the UDP scan may still log in between); the
    // device lines and the total follow the last of them.
    auto lines = logs.discovery_lines();
    std::vector<std::string> counts;
    for (const auto& l : lines) {
        if (l.starts_with("Found ") && l.ends_with(" devices") && !l.starts_with("Found local")) counts.push_back(l);
    }
    EXPECT_EQ(counts, (std::vector<std::string>{"Found 1 USB devices", "Found 2 UDP devices", "Found 3 Zenoh devices"}));
    auto last = std::find(lines.begin(), lines.end(), "Found 3 Zenoh devices");
    ASSERT_NE(last, lines.end());
    EXPECT_EQ(std::vector<std::string>(last + 1, lines.end()),
              (std::vector<std::string>{"  - KOVA.0001 (USB: " + pty + ")", "KOVA.0002 (ip: 198.51.100.2:7447)",
                                        "  - KOVA_0003 (Zenoh: zenoh://KOVA_0003)", "discovery::scan UDP+USB count: 3"}));
}

TEST(DiscoverDevices, LogFormsOfEveryKindAndAFailedScan) {
    ENTER_NETLAB();  // the scans are stand-ins, but nothing of discovery runs outside a namespace
    DiscoveryScans scans;
    scans.usb = []() -> std::vector<DiscoveredDevice> { throw std::runtime_error("scan broke"); };
    scans.udp = [] {
        return std::vector{rec("10.9.9.9:6000", "U1", std::nullopt, TransportType::Udp),
                           rec("10.9.9.8:6000", "U2", "10.9.9.1", TransportType::Udp),
                           rec("10.9.9.7:6000", std::nullopt, "10.9.9.1", TransportType::Udp)};
    };
    scans.zenoh = [] {
        return std::vector{rec("native", "N1", std::nullopt, TransportType::CppNative),
                           rec("10.9.9.6:7447", "Z1", "10.9.9.1", TransportType::Zenoh),
                           rec("zenoh://Z2", "Z2", std::nullopt, TransportType::Zenoh)};
    };
    LogCapture logs;
    auto found = discover_devices(scans);
    EXPECT_EQ(found.size(), 6u);
    EXPECT_EQ(logs.discovery_lines(),
              (std::vector<std::string>{"Found 3 UDP devices", "Found 3 Zenoh devices", "U1 (ip: 10.9.9.9:6000)",
                                        "U2 (ip: 10.9.9.8:6000, via 10.9.9.1)", "unknown (ip: 10.9.9.7:6000, via 10.9.9.1)",
                                        "  - N1 (USB: native)", "Z1 (ip: 10.9.9.6:7447)", "  - Z2 (Zenoh: zenoh://Z2)",
                                        "discovery::scan UDP+USB count: 6"}));
    // The default third scan finds nothing until the Zenoh backend supplies one.
    EXPECT_TRUE(DiscoveryScans{}.zenoh().empty());
}

// A caller's interrupt check ends the wait for scans that hang, at its next poll; the scans then
// finish on their own with the caller's scans gone.
TEST(DiscoverDevices, InterruptEndsTheWaitAndTheScansFinishAfterIt) {
    struct Gate {
        std::mutex mu;
        std::condition_variable cv;
        bool open = false;
        std::atomic<int> finished{0};
        void release() {
            std::lock_guard l(mu);
            open = true;
            cv.notify_all();
        }
    };
    auto gate = std::make_shared<Gate>();
    // Opens the gate after 5 s should the wait not end: a wait that ignores the check returns then.
    std::thread watchdog([gate] {
        std::unique_lock l(gate->mu);
        if (!gate->cv.wait_for(l, 5s, [&] { return gate->open; })) {
            gate->open = true;
            gate->cv.notify_all();
        }
    });
    auto scans = std::make_unique<DiscoveryScans>();
    scans->usb = scans->udp = scans->zenoh = [gate] {
        std::unique_lock l(gate->mu);
        gate->cv.wait(l, [&] { return gate->open; });
        ++gate->finished;
        return std::vector{rec("10.9.9.9:6000", "U1", std::nullopt, TransportType::Udp)};
    };
    struct Interrupted {};
    const auto start = std::chrono::steady_clock::now();
    bool interrupted = false;
    {
        rt::InterruptScope scope([] { throw Interrupted{}; });
        try {
            (void)discover_devices(*scans);
        } catch (const Interrupted&) {
            interrupted = true;
        }
    }
    const auto took = std::chrono::steady_clock::now() - start;
    scans.reset();
    gate->release();
    watchdog.join();
    EXPECT_TRUE(interrupted);
    EXPECT_LT(took, 2s);
    EXPECT_TRUE(eventually([&] { return gate->finished == 3; }));
}

}  // namespace
}  // namespace kova::client
