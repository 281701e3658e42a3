#include "kova/client/serial_ports.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <unordered_map>

namespace kova::client {

namespace {

struct PortUse {
    int holders = 0;
    bool probing = false;
};

struct Registry {
    std::mutex mu;
    std::condition_variable probe_done;
    std::unordered_map<std::string, PortUse> ports;
};

std::atomic<Registry*>& registry_cell() {
    static auto* cell = new std::atomic<Registry*>(new Registry);  // never destroyed: transports may close during exit
    return *cell;
}

Registry& registry() { return *registry_cell().load(std::memory_order_acquire); }

// A forked child keeps the parent's ports taken (the parent goes on using them, and the child has
// their descriptors), but gets a registry of its own: the copy's lock and waiters are the parent's
// threads'. A probe under way at the fork is the parent's, so the port counts as held.
void before_fork() { registry().mu.lock(); }
void after_fork_in_parent() { registry().mu.unlock(); }
void after_fork_in_child() {
    Registry& old = registry();  // locked by before_fork, by this thread
    auto* fresh = new Registry;
    for (const auto& [key, use] : old.ports) fresh->ports[key] = PortUse{use.holders + (use.probing ? 1 : 0), false};
    registry_cell().store(fresh, std::memory_order_release);
    // Nothing locks the copy again, but a lock left held would count, for the lock-order checks,
    // as held across every later lock of this thread (a fork in this child takes the others).
    old.mu.unlock();
}
const bool g_fork_handlers = pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child) == 0;

// One key per device node, so a symlink (by-id paths) and the node itself are the same port.
std::string port_key(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode)) return "dev:" + std::to_string(st.st_rdev);
    std::error_code ec;
    auto c = std::filesystem::weakly_canonical(path, ec);
    return "path:" + (ec ? path : c.string());
}

speed_t baud_constant(std::uint32_t baud) {
    switch (baud) {
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 230400: return B230400;
    case 460800: return B460800;
    case 921600: return B921600;
    default: return B115200;
    }
}

}  // namespace

int open_serial_port(const std::string& path, std::uint32_t baud) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -errno;
    termios tio{};
    if (::ioctl(fd, TIOCEXCL) != 0 || ::tcgetattr(fd, &tio) != 0) {
        const int err = errno;
        ::close(fd);
        return -err;
    }
    ::cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cflag &= ~(CSTOPB | PARENB | CRTSCTS);
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    ::cfsetispeed(&tio, baud_constant(baud));
    ::cfsetospeed(&tio, baud_constant(baud));
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
        const int err = errno;
        ::close(fd);
        return -err;
    }
    return fd;
}

SerialPortClaim& SerialPortClaim::operator=(SerialPortClaim&& o) noexcept {
    if (this != &o) {
        release();
        key_ = std::move(o.key_);
        probe_ = o.probe_;
        o.key_.clear();
    }
    return *this;
}

void SerialPortClaim::release() noexcept {
    if (key_.empty()) return;
    auto& r = registry();
    {
        std::lock_guard l(r.mu);
        auto it = r.ports.find(key_);
        if (it != r.ports.end()) {
            if (probe_) it->second.probing = false;
            else --it->second.holders;
            if (it->second.holders <= 0 && !it->second.probing) r.ports.erase(it);
        }
    }
    if (probe_) r.probe_done.notify_all();
    key_.clear();
}

std::optional<SerialPortClaim> claim_serial_port_for_probe(const std::string& path) {
    auto key = port_key(path);
    auto& r = registry();
    std::lock_guard l(r.mu);
    auto& use = r.ports[key];
    if (use.holders > 0 || use.probing) return std::nullopt;
    use.probing = true;
    return SerialPortClaim(std::move(key), true);
}

SerialPortClaim hold_serial_port(const std::string& path, std::chrono::milliseconds wait_limit) {
    auto key = port_key(path);
    auto& r = registry();
    std::unique_lock l(r.mu);
    r.probe_done.wait_for(l, wait_limit, [&] {
        auto it = r.ports.find(key);
        return it == r.ports.end() || !it->second.probing;
    });
    ++r.ports[key].holders;
    return SerialPortClaim(std::move(key), false);
}

bool serial_port_held(const std::string& path) {
    auto key = port_key(path);
    auto& r = registry();
    std::lock_guard l(r.mu);
    auto it = r.ports.find(key);
    return it != r.ports.end() && it->second.holders > 0;
}

}  // namespace kova::client
