// The merges of a scan under a reply flood (linear in the replies), then discover_devices beside
// each of its scans: a device on a pseudo-terminal and on two network interfaces (veth pairs into
// its own namespace). The scans run in parallel, so the whole call should last no more than the
// slowest scan plus a small margin.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "kova/client/discovery.hpp"
#include "netlab.hpp"

using namespace kova::client;
using Clock = std::chrono::steady_clock;

namespace {

template <class F>
double median_ms(int rounds, F f) {
    std::vector<double> t;
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        f();
        t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

// The merges of a scan under a reply flood: n distinct serial numbers each answered on two
// interfaces (the second answer lies in the device's /24 for every other device, so half of them
// replace the first), then merged with n liveliness records of the same devices (dots as
// underscores) as discover_devices does. Linear: the time per reply stays flat as n grows.
void merge_bench(int rounds) {
    std::printf("discovery merge (median of %d):\n", rounds);
    double first_per_reply = 0;
    for (std::size_t n : {std::size_t{1'000}, std::size_t{10'000}, std::size_t{100'000}}) {
        std::vector<DiscoveredDevice> replies;
        replies.reserve(2 * n);
        for (int iface = 0; iface < 2; ++iface) {
            for (std::size_t i = 0; i < n; ++i) {
                const std::string ip = "10." + std::to_string(iface == 1 && i % 2 ? 2 : 1) + ".0." + std::to_string(i % 250 + 2);
                replies.push_back({ip + ":6000", "KV.FLOOD." + std::to_string(i), iface ? "10.2.0.1" : "10.1.0.1",
                                   TransportType::Udp});
            }
        }
        std::vector<DiscoveredDevice> live;
        for (std::size_t i = 0; i < n; ++i) {
            live.push_back({"zenoh://KV_FLOOD_" + std::to_string(i), "KV_FLOOD_" + std::to_string(i), std::nullopt,
                            TransportType::Zenoh});
        }
        std::size_t kept = 0;
        const double ms = median_ms(rounds, [&] {
            UdpScanResult r;
            for (const auto& d : replies) r.merge(d);
            auto all = std::move(r).take();
            all.insert(all.end(), live.begin(), live.end());
            kept = dedup_discovered_devices(std::move(all)).size();
        });
        const double per_reply_ns = ms * 1e6 / static_cast<double>(3 * n);
        if (first_per_reply == 0) first_per_reply = per_reply_ns;
        std::printf("  %7zu devices, %7zu replies and records: %8.2f ms, %6.0f ns per reply (%zu kept)\n", n, 3 * n, ms,
                    per_reply_ns, kept);
        if (n == 100'000) {
            std::printf("discovery merge: time per reply at 100,000 / at 1,000 = %.2f (linear: <= 3): %s\n",
                        per_reply_ns / first_per_reply, per_reply_ns <= 3 * first_per_reply ? "met" : "NOT met");
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    merge_bench(rounds);
    if (auto why = kova::test::NetLab::enter()) {
        std::printf("discovery benchmark skipped: %s\n", why->c_str());
        return 0;
    }
    kova::test::NetDevice dev("KOVA.BENCH.01", true);
    if (!dev.attach("kh1", "192.0.2.1/24", "kd1", "192.0.2.2/24") ||
        !dev.attach("kh2", "198.51.100.1/24", "kd2", "198.51.100.2/24")) {
        std::printf("discovery benchmark: cannot set up the interfaces\n");
        return 1;
    }
    const std::string pty = dev.sim().pty;
    const SerialPortLister lister = [pty] {
        return std::expected<std::vector<SerialPortInfo>, std::string>(
            std::vector{SerialPortInfo{pty, kUsbVendorId, kUsbProductId, std::nullopt}});
    };
    DiscoveryScans scans;
    scans.usb = [&] { return scan_usb(lister); };

    std::size_t found = 0;
    // Immediate replies, then every DISCOVER answered 300 ms late (the USB scan then waits too).
    for (int delay_ms : {0, 300}) {
        dev.sim().rules(delay_ms ? nlohmann::json::array({{{"action", "delay"}, {"delay_ms", delay_ms}}})
                                 : nlohmann::json::array());
        std::size_t usb_found = 0, udp_found = 0, total_found = 0;
        dev.sim().command({{"cmd", "clear_frames"}});
        const double usb = median_ms(rounds, [&] { usb_found = scan_usb(lister).size(); });
        std::size_t probes = 0;
        for (const auto& f : dev.sim().frames(0x00)) probes += f["transport"] == "serial";
        if (probes != static_cast<std::size_t>(rounds)) std::printf("discovery: only %zu USB probes reached the device\n", probes);
        const double udp = median_ms(rounds, [&] { udp_found = scan_udp().size(); });
        const double zenoh = median_ms(rounds, [&] { (void)scans.zenoh(); });
        const double total = median_ms(rounds, [&] { total_found = discover_devices(scans).size(); });
        const double slowest = std::max({usb, udp, zenoh});
        std::printf("discovery, replies after %d ms (median of %d, ms): scan_usb %.2f (%zu found)  scan_udp %.1f (%zu "
                    "found, 2 interfaces)  scan_zenoh %.1f  discover_devices %.1f (%zu found)\n",
                    delay_ms, rounds, usb, usb_found, udp, udp_found, zenoh, total, total_found);
        std::printf("discovery: discover_devices - slowest scan = %.1f ms (target <= 50 ms): %s\n", total - slowest,
                    total - slowest <= 50.0 ? "met" : "NOT met");
    }
    return 0;
}
