// The registry of serial ports across a fork: the child keeps the parent's ports taken (the parent
// goes on using them), including one the parent was probing, without waiting for that probe.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "kova/client/serial_ports.hpp"

namespace {

using namespace kova::client;
using namespace std::chrono_literals;

TEST(SerialPorts, AForkedChildKeepsTheParentsPortsTaken) {
    const std::string base = "/nonexistent-kova-port-" + std::to_string(getpid());
    const std::string held = base + "-held", probed = base + "-probed";
    auto hold = hold_serial_port(held, 0ms);
    auto probe = claim_serial_port_for_probe(probed);
    ASSERT_TRUE(probe);
    const pid_t pid = fork();
    if (pid == 0) {
        int bad = 0;
        if (!serial_port_held(held)) bad |= 1;
        if (!serial_port_held(probed)) bad |= 2;
        if (claim_serial_port_for_probe(probed)) bad |= 4;
        const auto start = std::chrono::steady_clock::now();
        {
            auto mine = hold_serial_port(probed, 2000ms);  // the probe is the parent's: nothing to wait for
            if (std::chrono::steady_clock::now() - start > 1000ms) bad |= 8;
        }
        if (!serial_port_held(probed)) bad |= 16;  // the child's own release leaves the parent's
        _exit(bad);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1 held, 2 probed held, 4 probe refused, 8 no wait, 16 kept after release";
    // The child changed nothing here.
    EXPECT_TRUE(serial_port_held(held));
    EXPECT_FALSE(claim_serial_port_for_probe(probed));
    probe.reset();
    EXPECT_TRUE(claim_serial_port_for_probe(probed));
}

}  // namespace
