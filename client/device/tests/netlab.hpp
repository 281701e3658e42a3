// A private network for discovery tests: the calling process moves into a fresh network
// namespace, and each simulated device runs in a namespace of its own joined to ours by veth
// pairs. No packet can leave the machine, and the namespaces vanish with their processes.
#pragma once

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim_process.hpp"

namespace kova::test {

inline bool run_quiet(const std::string& cmd) {
    const int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
    return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

// Packets sent by every interface of this namespace (/proc/net follows the reader's namespace).
inline std::uint64_t tx_packets_total() {
    std::ifstream in("/proc/net/dev");
    std::string line;
    std::uint64_t total = 0;
    for (int i = 0; std::getline(in, line); ++i) {
        const auto colon = line.find(':');
        if (i < 2 || colon == std::string::npos) continue;
        std::istringstream f(line.substr(colon + 1));
        std::uint64_t v[10] = {};
        for (auto& x : v) f >> x;
        total += v[9];  // receive has 8 columns; the 10th is transmitted packets
    }
    return total;
}

class NetLab {
public:
    // Moves this thread (and every thread and process it starts later) into a new network
    // namespace with loopback up. Gives the reason when namespaces cannot be made here.
    static std::optional<std::string> enter() {
        if (::unshare(CLONE_NEWNET) != 0) return std::string("cannot create a network namespace (needs root): ") +
                                                  std::strerror(errno);
        if (!run_quiet("ip link set lo up")) return std::string("the ip tool (iproute2) is missing or failed");
        return std::nullopt;
    }

    // Prefix that starts a simulator in a network namespace of its own with loopback up.
    static std::vector<std::string> device_prefix() {
        return {"unshare", "--net", "--", "sh", "-c", "ip link set lo up && exec \"$0\" \"$@\""};
    }

    // A veth pair: `host_if` here with host_cidr, `dev_if` in the namespace of process pid with
    // dev_cidr (pid 0: both ends here, no addresses on the peer).
    static bool link(int pid, const std::string& host_if, const std::string& host_cidr, const std::string& dev_if,
                     const std::string& dev_cidr) {
        const std::string ns = pid ? " netns " + std::to_string(pid) : "";
        const std::string in_dev = pid ? "nsenter -t " + std::to_string(pid) + " -n " : "";
        if (!run_quiet("ip link add " + host_if + " type veth peer name " + dev_if + ns)) return false;
        if (!host_cidr.empty() && !run_quiet("ip addr add " + host_cidr + " dev " + host_if)) return false;
        if (!dev_cidr.empty() && !run_quiet(in_dev + "ip addr add " + dev_cidr + " dev " + dev_if)) return false;
        if (!run_quiet(in_dev + "ip link set " + dev_if + " up") || !run_quiet("ip link set " + host_if + " up")) {
            return false;
        }
        for (int i = 0; i < 200; ++i) {
            if (run_quiet("ip -o link show dev " + host_if + " | grep -q 'state UP'")) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
};

// A device in a namespace of its own, answering broadcasts on port 50000 of every interface.
class NetDevice {
public:
    explicit NetDevice(const std::string& sn, bool serial = false)
        : sim_(args(sn, serial), SimLaunch{NetLab::device_prefix(), ""}) {}
    // A veth pair to this device: host end `host_cidr` here, device end `dev_cidr`.
    bool attach(const std::string& host_if, const std::string& host_cidr, const std::string& dev_if,
                const std::string& dev_cidr) {
        if (!NetLab::link(sim_.pid(), host_if, host_cidr, dev_if, dev_cidr)) return false;
        if (!connected_) {
            sim_.connect_control(dev_cidr.substr(0, dev_cidr.find('/')));
            connected_ = true;
        }
        return true;
    }
    SimProcess& sim() { return sim_; }

private:
    static std::vector<std::string> args(const std::string& sn, bool serial) {
        std::vector<std::string> a = {"--discover", "--control-host", "0.0.0.0", "--serial-number", sn};
        if (!serial) a.push_back("--no-serial");
        return a;
    }
    SimProcess sim_;
    bool connected_ = false;
};

}  // namespace kova::test
