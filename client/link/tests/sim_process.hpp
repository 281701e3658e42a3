// Runs the Python device simulator (tests/sim) as a child process and drives its control socket.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <map>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "kova/testing/paths.hpp"

// Spawns the simulator with pipes on its standard input and output, then talks to it over TCP. The
// constructor blocks for one JSON line on the output pipe, which tells the UDP port, the pty and
// the control port; only then can the control socket be connected. After that, each command is one
// line of JSON out and one line back, both pipes and socket being read through the same line
// buffer. The input pipe carries no data: holding it open keeps the child running, and the
// destructor closes it to end the run.
extern char** environ;

namespace kova::test {

// Two lowercase digits per byte, high half first: 0xAF gives c >> 4 = 10 and c & 15 = 15, so "af".
inline std::string hex(std::span<const std::uint8_t> b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (auto c : b) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

// Deterministic payload bytes; the salt tells samples apart.
inline std::vector<std::uint8_t> pattern(std::size_t size, int salt) {
    std::vector<std::uint8_t> v(size);
    // For i = 10 and salt 7 this is 317 % 251 = 66. The sequence repeats after 251 bytes, so it
    // does not line up with power-of-two block sizes.
    for (std::size_t i = 0; i < size; ++i) v[i] = static_cast<std::uint8_t>((i * 31 + static_cast<std::size_t>(salt)) % 251);
    return v;
}

// How the simulator is started: `prefix` runs it (e.g. in a network namespace of its own), and
// its control socket is reached at `control_host`, or later through connect_control when empty.
struct SimLaunch {
    std::vector<std::string> prefix;
    std::string control_host = "127.0.0.1";
};

class SimProcess {
public:
    // extra: arguments of the simulator, e.g. {"--profile", "hand2"}.
    explicit SimProcess(const std::vector<std::string>& extra = {}, const SimLaunch& launch = {}) {
        int in[2], out[2];
        // Close-on-exec: a later simulator must not hold this one's input open (it exits on EOF).
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // dup2 leaves descriptors 0 and 1 without the close-on-exec flag, so these two survive the
        // exec while the pipe originals do not.
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, in[1]);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        const std::string sim_dir = kova::testing::from_binary(KOVA_REPO_ROOT) + "/tests/sim";
        // Python's -m looks in the working directory, which is how the kova_sim module is found.
        posix_spawn_file_actions_addchdir_np(&fa, sim_dir.c_str());
        std::vector<std::string> args = launch.prefix;
        for (const char* a : {KOVA_PYTHON, "-m", "kova_sim"}) args.emplace_back(a);
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        // argv points into the strings of args, so args must not change between here and the
        // spawn.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) {
            throw std::runtime_error("cannot start the simulator");
        }
        posix_spawn_file_actions_destroy(&fa);
        // The parent drops the child's ends; if it kept out[1], read_line would never see end of
        // file after the child died.
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
        auto info = nlohmann::json::parse(read_line(stdout_));
        udp_port = info["udp_port"].get<int>();
        // A null pty in the first line becomes an empty string.
        pty = info["pty"].is_string() ? info["pty"].get<std::string>() : std::string();
        control_port_ = info["control_port"].get<int>();
        // With an empty host ctl_ stays -1, and connect_control must be called before any command.
        if (!launch.control_host.empty()) connect_control(launch.control_host);
    }
    void connect_control(const std::string& host) {
        ctl_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(control_port_));
        inet_pton(AF_INET, host.c_str(), &a.sin_addr);
        if (connect(ctl_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("control connect");
    }
    pid_t pid() const noexcept { return pid_; }
    ~SimProcess() {
        if (ctl_ >= 0) close(ctl_);
        if (stdin_ >= 0) close(stdin_);  // the simulator exits when its input closes
        if (stdout_ >= 0) close(stdout_);
        int st = 0;
        // Waits up to 200 times 10 ms, about two seconds, for a voluntary exit; after that the
        // child is killed and reaped, so no zombie is left.
        for (int i = 0; i < 200; ++i) {
            if (waitpid(pid_, &st, WNOHANG) == pid_) return;
            usleep(10000);
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, &st, 0);
    }
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    nlohmann::json command(const nlohmann::json& msg) {
        std::string line = msg.dump() + "\n";
        // write may take only part of the line, so off advances until all of it is sent.
        for (std::size_t off = 0; off < line.size();) {
            ssize_t n = write(ctl_, line.data() + off, line.size() - off);
            if (n <= 0) throw std::runtime_error("control write");
            off += static_cast<std::size_t>(n);
        }
        auto reply = nlohmann::json::parse(read_line(ctl_));
        // A reply without an "ok" field counts as a refusal.
        if (!reply.value("ok", false)) throw std::runtime_error("simulator: " + reply.dump());
        return reply;
    }
    nlohmann::json frames(int msg_type) { return command({{"cmd", "frames"}, {"msg_type", msg_type}})["frames"]; }
    nlohmann::json all_frames() { return command({{"cmd", "frames"}})["frames"]; }
    void rules(nlohmann::json r) { command({{"cmd", "set_rules"}, {"rules", std::move(r)}}); }

    int udp_port = 0;
    std::string pty;

private:
    std::string read_line(int fd) {
        std::string s;
        for (;;) {
            // One read can bring more than a line: from "a\nb" this returns "a" and keeps "b" for
            // the next call.
            auto nl = buf_[fd].find('\n');
            if (nl != std::string::npos) {
                s = buf_[fd].substr(0, nl);
                buf_[fd].erase(0, nl + 1);
                return s;
            }
            char tmp[4096];
            ssize_t n = read(fd, tmp, sizeof tmp);
            if (n <= 0) throw std::runtime_error("simulator closed its output");
            buf_[fd].append(tmp, static_cast<std::size_t>(n));
        }
    }
    pid_t pid_ = -1;
    int control_port_ = 0;
    int stdin_ = -1, stdout_ = -1, ctl_ = -1;
    // Keyed by descriptor, so leftovers of the output pipe and the control socket never mix.
    std::map<int, std::string> buf_;
};

}  // namespace kova::test
