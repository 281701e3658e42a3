/*
 * Finds devices over USB serial ports, over UDP broadcast and through a Zenoh scan handed in with
 * DiscoveryScans, then joins the answers into one list. discover_devices starts the scans that are
 * set on separate threads, collects them in the order USB, UDP, Zenoh and passes the joined list
 * to dedup_discovered_devices, where an earlier record usually wins. Both direct scans send a
 * DISCOVER frame and read the replies with parse_discover_response. UDP answers first go through
 * UdpScanResult, which settles through which local interface a device is listed. A scan that fails
 * adds fewer or no records instead of an error for the caller.
 */
#include "kova/client/discovery.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <libudev.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <exception>
#include <thread>
#include <unordered_set>

#include "kova/client/link_frame.hpp"
#include "kova/client/log.hpp"
#include "kova/client/serial_parser.hpp"
#include "kova/client/serial_ports.hpp"
#include "kova/client/zenoh/keys.hpp"
#include "kova/rt/oneshot.hpp"

namespace kova::client {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kDiscoveryLog = "kova_client::discovery";
constexpr std::uint32_t kSerialBaud = 115200;
// Applied twice per port: as the limit for sending the request, then afresh as the window for the
// reply. A port that takes the bytes slowly and then stays silent can cost close to one second.
constexpr auto kUsbReplyWindow = 500ms;
// The longest single poll on a serial port; near the end of the reply window the wait is shorter.
constexpr int kSerialReadTimeoutMs = 50;
constexpr std::size_t kSerialReadSize = 256;
constexpr auto kUdpReplyWindow = 400ms;
// recvfrom cuts a longer datagram to this size and discards the rest.
constexpr std::size_t kUdpRecvSize = 1500;

// Closes a descriptor on every path out.
struct Fd {
    // A negative value means there is nothing to close, so the result of a failed socket or open
    // call can be stored here first and tested afterwards.
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    // Two owners would close the same number twice, and the second close could hit a descriptor
    // that another scan thread has opened in the meantime.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Escapes quotes and backslashes and leaves other characters as they are: a"b becomes "a\"b".
std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + '"';
}

std::string optional_debug(const std::optional<std::string>& v) {
    return v ? "Some(" + quoted(*v) + ")" : std::string("None");
}

// A duration as Rust's Debug form prints it: "412.5ms", "1.2s", "80µs".
std::string duration_debug(Clock::duration d) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    // digits must be the number of zeros in scale. The remainder then has at most that many
    // digits, which keeps the unsigned subtraction for the padding from wrapping.
    auto with_unit = [](long long value, long long scale, int digits, const char* unit) {
        std::string s = std::to_string(value / scale);
        std::string frac = std::to_string(value % scale);
        // The zeros in front carry the place value: 1050000 ns in ms gives 1 and a remainder of
        // 50000, padded to 050000, trimmed to 05 and printed as "1.05ms".
        frac.insert(0, static_cast<std::size_t>(digits) - frac.size(), '0');
        while (!frac.empty() && frac.back() == '0') frac.pop_back();
        if (!frac.empty()) s += "." + frac;
        return s + unit;
    };
    // The largest unit that gives a whole part of at least 1 is chosen, so 999999 ns still prints
    // as "999.999µs".
    if (ns >= 1'000'000'000) return with_unit(ns, 1'000'000'000, 9, "s");
    if (ns >= 1'000'000) return with_unit(ns, 1'000'000, 6, "ms");
    if (ns >= 1'000) return with_unit(ns, 1'000, 3, "µs");
    return std::to_string(ns) + "ns";
}

// The error kind names that the log lines of the network code use.
std::string_view error_kind_name(int err) {
    switch (err) {
    case ECONNREFUSED: return "ConnectionRefused";
    case ECONNRESET: return "ConnectionReset";
    case ENETUNREACH: return "NetworkUnreachable";
    case EHOSTUNREACH: return "HostUnreachable";
    case ENETDOWN: return "NetworkDown";
    case EPERM:
    case EACCES: return "PermissionDenied";
    case EINVAL: return "InvalidInput";
    case ENOMEM:
    case ENOBUFS: return "OutOfMemory";
    case EINTR: return "Interrupted";
    // Nothing is lost for an error without a name here, as the log line also carries its number
    // and its strerror text.
    default: return "Uncategorized";
    }
}

// The port is stored in network byte order, hence ntohs. The text serves both to compare endpoints
// and as a device's address when its reply names none.
std::string endpoint_text(const sockaddr_in& a) {
    char buf[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(a.sin_port));
}

// Takes the whole text as hexadecimal or gives nothing: "00ff" is 255, while null, an empty text,
// a value above ffff and a "0x" prefix all give nothing.
std::optional<std::uint16_t> hex_u16(const char* s) {
    if (!s) return std::nullopt;
    std::uint16_t v = 0;
    const auto* end = s + std::strlen(s);
    auto r = std::from_chars(s, end, v, 16);
    // from_chars stops quietly at the first character it cannot use, so the end pointer has to be
    // compared to reject trailing text.
    if (r.ec != std::errc() || r.ptr != end) return std::nullopt;
    return v;
}

// --- USB ---------------------------------------------------------------------------------------

// Writes the whole frame and waits for it to leave, both within the limit.
bool write_all(int fd, std::span<const std::uint8_t> bytes, Clock::time_point deadline) {
    std::size_t done = 0;
    // write may take part of the frame, so done marks where the next attempt starts.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        // Reached when the port takes no bytes for now. The deadline is checked before the wait,
        // and the wait is capped at 10 ms so that it is checked again soon.
        if (Clock::now() >= deadline) return false;
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 10);
    }
    for (;;) {
        int queued = 0;
        // write returns once the bytes are queued in the kernel; TIOCOUTQ tells how many have yet
        // to go out. If the driver cannot answer, the frame counts as sent.
        if (::ioctl(fd, TIOCOUTQ, &queued) != 0 || queued <= 0) return true;
        // Bytes still queued at the deadline count as a failed write, and scan_usb then leaves the
        // port without waiting for a reply.
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
}

// The serial number of the first DISCOVER reply read from the port within the window; nothing
// when none comes or reading fails.
std::optional<std::string> read_discover_reply(int fd) {
    // Kept across reads because a frame may arrive in pieces; a new parser for each read would
    // lose the first part.
    SerialFrameParser parser;
    std::uint8_t buf[kSerialReadSize];
    const auto start = Clock::now();
    for (;;) {
        const auto left = kUsbReplyWindow - (Clock::now() - start);
        if (left <= Clock::duration::zero()) return std::nullopt;
        // Rounded up so that a rest of 0.4 ms becomes a wait of 1 ms. Rounded down it would be 0,
        // and the loop would spin until the window closed.
        const int wait = static_cast<int>(std::min<long long>(
            kSerialReadTimeoutMs, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
        pollfd p{fd, POLLIN, 0};
        const int pr = ::poll(&p, 1, wait);
        if (pr < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (pr == 0) continue;  // read time-out: read again
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return std::nullopt;
        }
        if (n == 0) {
            // Readable yet empty: the other end hung up.
            if (p.revents & (POLLHUP | POLLERR)) return std::nullopt;
            continue;
        }
        parser.append({buf, static_cast<std::size_t>(n)});
        // One read can complete several frames. Those that are not DISCOVER replies are dropped
        // and the search goes on within the same window.
        while (auto frame = parser.next()) {
            // Only the serial number is taken from the reply; the address of a USB device is its
            // port path, which scan_usb fills in.
            if (auto reply = parse_discover_response(*frame)) return std::move(reply->first);
        }
    }
}

// --- UDP ---------------------------------------------------------------------------------------

struct Datagram {
    std::vector<std::uint8_t> bytes;
    sockaddr_in sender{};
};

// One broadcast exchange on one interface; nothing when a socket step fails.
std::vector<Datagram> broadcast_exchange(const std::string& if_addr) {
    std::vector<Datagram> kept;
    // This socket is bound before the request is sent, so that an early answer waits in its queue.
    // Its port number travels inside the request and tells devices where to reply.
    Fd reply(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (reply.fd < 0) return kept;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    // The port was left at zero, so the kernel picks a free one; getsockname is needed to learn
    // which.
    if (::bind(reply.fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return kept;
    sockaddr_in reply_local{};
    socklen_t len = sizeof reply_local;
    if (::getsockname(reply.fd, reinterpret_cast<sockaddr*>(&reply_local), &len) != 0) return kept;
    const std::uint16_t reply_port = ntohs(reply_local.sin_port);

    std::vector<std::uint8_t> request;
    // The encoder returns a buffer and the count of bytes used in it, and just that count is sent.
    if (auto f = encode_discover_frame(reply_port)) request.assign(f->first.begin(), f->first.begin() + f->second);

    // A second socket, bound to the interface's own address, so that the broadcast carries that
    // address as its source.
    Fd send(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (send.fd < 0) return kept;
    sockaddr_in src{};
    src.sin_family = AF_INET;
    if (::inet_pton(AF_INET, if_addr.c_str(), &src.sin_addr) != 1) return kept;
    if (::bind(send.fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) return kept;
    const int on = 1;
    // Without this option the kernel refuses a send to the broadcast address with EACCES.
    if (::setsockopt(send.fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) return kept;
    sockaddr_in send_local{};
    // getsockname writes the length back through this variable, so it is set again before the
    // second call.
    len = sizeof send_local;
    if (::getsockname(send.fd, reinterpret_cast<sockaddr*>(&send_local), &len) != 0) return kept;
    sockaddr_in dest{};
    dest.sin_family = AF_INET;
    dest.sin_port = htons(kDiscoveryPort);
    dest.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    if (::sendto(send.fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&dest), sizeof dest) < 0) {
        return kept;
    }
    const std::string send_text = endpoint_text(send_local);
    log(LogLevel::Debug, log_target::kUdp, "UDP broadcast: sent to {} from {}, reply on port {}", endpoint_text(dest),
        send_text, reply_port);

    // The window bounds the whole exchange, not each receive.
    const auto start = Clock::now();
    std::uint8_t buf[kUdpRecvSize];
    for (;;) {
        const auto left = kUdpReplyWindow - (Clock::now() - start);
        if (left <= Clock::duration::zero()) break;
        pollfd p{reply.fd, POLLIN, 0};
        const int pr = ::poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count()));
        if (pr < 0 && errno == EINTR) continue;
        // A time-out goes back to the check at the top, which ends the loop once the window is
        // used up.
        if (pr == 0) continue;
        sockaddr_in from{};
        socklen_t flen = sizeof from;
        // A failed poll is treated like a failed receive, so both share the error handling below.
        // MSG_DONTWAIT matters because poll can report a datagram that the kernel then drops, for
        // instance for a bad checksum; a blocking receive could then hang past the window.
        const ssize_t n = pr < 0 ? -1
                                 : ::recvfrom(reply.fd, buf, sizeof buf, MSG_DONTWAIT,
                                              reinterpret_cast<sockaddr*>(&from), &flen);
        if (n < 0) {
            // Saved at once, since the calls made for the log line may change errno.
            const int err = errno;
            if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) continue;
            log(LogLevel::Warn, log_target::kUdp, "UDP broadcast recv error: {} (os error {}) (kind: {})",
                std::strerror(err), err, error_kind_name(err));
            // Ends the listening early, but the datagrams gathered so far are still returned.
            break;
        }
        const std::string sender = endpoint_text(from);
        // Drops a datagram that comes from this exchange's own sending socket, which is no device.
        if (sender == send_text) {
            log(LogLevel::Trace, log_target::kUdp, "UDP broadcast: ignored self packet from {}", sender);
            continue;
        }
        log(LogLevel::Debug, log_target::kUdp, "UDP broadcast: received {} bytes from {} on reply_port {}", n, sender,
            reply_port);
        kept.push_back({std::vector<std::uint8_t>(buf, buf + n), from});
    }
    const auto elapsed = Clock::now() - start;
    if (!kept.empty()) {
        log(LogLevel::Debug, log_target::kUdp, "UDP broadcast: complete after {}, collected {} responses on reply_port {}",
            duration_debug(elapsed), kept.size(), reply_port);
    } else {
        log(LogLevel::Debug, log_target::kUdp,
            "UDP broadcast: NO response after {}! send_port={}, reply_port={} (device may have responded to send_port "
            "instead of reply_port)",
            duration_debug(elapsed), ntohs(send_local.sin_port), reply_port);
    }
    return kept;
}

// The index must match the order array in discover_devices and be below 3.
std::string_view kind_name(std::size_t i) {
    static constexpr std::string_view names[] = {"USB", "UDP", "Zenoh"};
    return names[i];
}

}  // namespace

// Walks the udev "tty" devices. An error is returned when the enumeration itself cannot be done; a
// single device that cannot be opened is just left out.
std::expected<std::vector<SerialPortInfo>, std::string> list_serial_ports() {
    udev* u = ::udev_new();
    if (!u) return std::unexpected(std::string("cannot open libudev"));
    std::vector<SerialPortInfo> ports;
    udev_enumerate* e = ::udev_enumerate_new(u);
    // The tests run left to right, so a null enumerator is not passed on to the later calls, and
    // the cleanup below checks for it again.
    if (!e || ::udev_enumerate_add_match_subsystem(e, "tty") < 0 || ::udev_enumerate_scan_devices(e) < 0) {
        if (e) ::udev_enumerate_unref(e);
        ::udev_unref(u);
        return std::unexpected(std::string("cannot enumerate serial ports"));
    }
    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, ::udev_enumerate_get_list_entry(e)) {
        udev_device* d = ::udev_device_new_from_syspath(u, ::udev_list_entry_get_name(entry));
        if (!d) continue;
        const char* node = ::udev_device_get_devnode(d);
        // Ports without a parent device are virtual terminals, not serial ports.
        if (node && ::udev_device_get_parent(d)) {
            SerialPortInfo info{node, std::nullopt, std::nullopt, std::nullopt};
            // The parent belongs to d and gets no unref of its own. It and its attribute strings
            // are valid while d is held, so the values are copied out here. A port that is not on
            // USB keeps its ids unset.
            if (udev_device* usb = ::udev_device_get_parent_with_subsystem_devtype(d, "usb", "usb_device")) {
                info.vendor_id = hex_u16(::udev_device_get_sysattr_value(usb, "idVendor"));
                info.product_id = hex_u16(::udev_device_get_sysattr_value(usb, "idProduct"));
                // This is the serial number of the USB descriptor. scan_usb does not use it to
                // name a device; it takes the one from the DISCOVER reply.
                if (const char* s = ::udev_device_get_sysattr_value(usb, "serial")) info.serial_number = s;
            }
            ports.push_back(std::move(info));
        }
        ::udev_device_unref(d);
    }
    ::udev_enumerate_unref(e);
    ::udev_unref(u);
    return ports;
}

// Gives pairs of interface name and IPv4 text. An interface with two IPv4 addresses appears twice
// and is therefore scanned twice by scan_udp.
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> local_ipv4_interfaces() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::unexpected(std::string(std::strerror(errno)));
    std::vector<std::pair<std::string, std::string>> out;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        // getifaddrs also lists interfaces without an address, whose pointer is null, so that test
        // has to come first.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        const auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        // Leaves out the whole loopback range: in host byte order the top 8 bits are the first
        // part of the address.
        if ((ntohl(a->sin_addr.s_addr) >> 24) == 127) continue;
        char buf[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
        out.emplace_back(i->ifa_name, buf);
    }
    ::freeifaddrs(list);
    return out;
}

std::vector<DiscoveredDevice> scan_usb() { return scan_usb(list_serial_ports); }

// Probes the matching ports one after another. A lister that fails gives an empty result, and a
// port that cannot be opened, written or read is passed over without stopping the scan.
std::vector<DiscoveredDevice> scan_usb(const SerialPortLister& lister) {
    log(LogLevel::Debug, kDiscoveryLog, "Scanning USB devices...");
    std::vector<DiscoveredDevice> found;
    auto ports = lister();
    if (!ports) return found;
    for (const auto& port : *ports) {
        // An unset id compares unequal to any value, so ports without USB ids are skipped here as
        // well.
        if (port.vendor_id != kUsbVendorId || port.product_id != kUsbProductId) continue;
        // A port that a session of this process holds is in use: probing it would inject a
        // frame into that session and swallow its replies.
        auto claim = claim_serial_port_for_probe(port.path);
        if (!claim) {
            log(LogLevel::Debug, kDiscoveryLog, "USB scan: {} is in use by this process, skipped", port.path);
            continue;
        }
        // Declared after claim and so destroyed before it: the port is closed before the claim on
        // it ends.
        Fd fd(open_serial_port(port.path, kSerialBaud));
        if (fd.fd < 0) continue;
        // The argument is a UDP reply port. The answer comes back over the serial line, so zero is
        // passed.
        auto request = encode_discover_frame(0);
        if (!request) continue;
        ::tcflush(fd.fd, TCIFLUSH);
        // Input left from before was flushed just above, so it is not mistaken for an answer to
        // this request. The span covers just the bytes the encoder used.
        if (!write_all(fd.fd, {request->first.data(), request->second}, Clock::now() + kUsbReplyWindow)) continue;
        if (auto sn = read_discover_reply(fd.fd)) {
            log(LogLevel::Debug, kDiscoveryLog, "USB scan: discovered device SN '{}' on {}", *sn, port.path);
            found.push_back({port.path, std::move(*sn), std::nullopt, TransportType::Usb});
        } else {
            log(LogLevel::Debug, kDiscoveryLog, "USB scan: no DISCOVER response on {}, device will be ignored", port.path);
        }
    }
    return found;
}

std::vector<DiscoveredDevice> scan_udp() {
    log(LogLevel::Debug, kDiscoveryLog, "Scanning UDP devices...");
    std::vector<std::pair<std::string, std::string>> interfaces;
    if (auto l = local_ipv4_interfaces()) {
        interfaces = std::move(*l);
    } else {
        log(LogLevel::Warn, kDiscoveryLog, "Failed to get network interfaces: {}", l.error());
    }
    if (interfaces.empty()) {
        log(LogLevel::Debug, kDiscoveryLog, "No local interfaces found");
    } else {
        std::string list = "[";
        for (const auto& [name, addr] : interfaces) {
            if (list.size() > 1) list += ", ";
            list += "(" + quoted(name) + ", " + quoted(addr) + ")";
        }
        log(LogLevel::Debug, kDiscoveryLog, "Found local interfaces: {}", list + "]");
    }

    UdpScanResult result;
    for (const auto& [name, if_addr] : interfaces) {
        log(LogLevel::Debug, kDiscoveryLog, "Broadcast from {} ({})", name, if_addr);
        std::size_t count = 0;
        std::unordered_set<std::string> seen;  // serial numbers of this interface
        // Keeps the warning below to one line per interface, however many further devices answer.
        bool full = false;
        for (const auto& d : broadcast_exchange(if_addr)) {
            auto reply = parse_discover_response(d.bytes);
            if (!reply) continue;
            if (!seen.contains(reply->first)) {
                // The limit counts different serial numbers. A reply from a serial number already
                // seen still passes when the limit is reached, as it may bring another address.
                if (seen.size() == kMaxUdpDevicesPerInterface) {
                    if (!full) {
                        log(LogLevel::Warn, kDiscoveryLog, "UDP scan: more than {} devices answered on {}, the others are ignored",
                            kMaxUdpDevicesPerInterface, name);
                    }
                    full = true;
                    continue;
                }
                seen.insert(reply->first);
            }
            // An address named in the reply is preferred; otherwise the source of the datagram is
            // used, including its port.
            std::string address = reply->second ? *reply->second : endpoint_text(d.sender);
            std::uint16_t port = 0;
            const auto colon = address.rfind(':');
            // Without a colon the whole text is tried as a port. A dotted address then stops the
            // parser at its first dot and fails the end test below, so the device counts as plain
            // UDP.
            const char* p = address.data() + (colon == std::string::npos ? 0 : colon + 1);
            auto r = std::from_chars(p, address.data() + address.size(), port);
            const bool zenoh = r.ec == std::errc() && r.ptr == address.data() + address.size() && port == kDeviceZenohPort;
            if (zenoh) {
                log(LogLevel::Debug, kDiscoveryLog, "UDP scan: found ZENOH device at {} - SN: {} (local_ip: {})", address,
                    reply->first, if_addr);
            } else {
                log(LogLevel::Debug, kDiscoveryLog, "UDP scan: found device at {} - SN: {} (local_ip: {})", address,
                    reply->first, if_addr);
            }
            // Counts accepted replies, so a device that answers twice on this interface adds two.
            ++count;
            // Comes after the log lines because it moves the address and the serial number away;
            // seen keeps its own copy.
            result.merge({std::move(address), std::move(reply->first), if_addr,
                          zenoh ? TransportType::Zenoh : TransportType::Udp});
        }
        log(LogLevel::Debug, kDiscoveryLog, "UDP scan: found {} devices", count);
    }
    return std::move(result).take();
}

void UdpScanResult::merge(DiscoveredDevice rec) {
    // Without a serial number there is nothing to match on, so such a record is listed as it is.
    if (!rec.sn) {
        records_.push_back(std::move(rec));
        return;
    }
    // A field of 16 bytes may hold only the beginning of a longer serial number, which two devices
    // may share: one device per address then, each listed.
    std::string key = *rec.sn;
    // The zero byte separates the serial number from the address in the joined key.
    if (discover_field_may_be_cut(key)) key += '\0' + rec.address;
    // The current size is the index the record gets if it is new, so it must be appended before
    // anything else is. For a known key the stored index stays.
    const auto [it, fresh] = by_sn_.try_emplace(std::move(key), records_.size());
    if (fresh) {
        records_.push_back(std::move(rec));
        return;
    }
    DiscoveredDevice& found = records_[it->second];
    // Cuts off the port; without a colon the whole address is kept. Both subnet tests below use
    // this address, taken from the new record.
    const std::string device_ip = rec.address.substr(0, rec.address.find(':'));
    const bool new_near = rec.local_ip && same_subnet(*rec.local_ip, device_ip);
    const bool old_near = found.local_ip && same_subnet(*found.local_ip, device_ip);
    // The first record stays unless the new one alone is near. A device at a.b.c.9 heard first
    // through x.y.z.2 and then through a.b.c.4 ends up with the latter as its local address; if
    // both are near, the first is kept.
    if (new_near && !old_near) {
        log(LogLevel::Debug, kDiscoveryLog, "Replacing device {} local_addr: {} -> {} (same subnet preferred)", *rec.sn,
            optional_debug(found.local_ip), optional_debug(rec.local_ip));
        found = std::move(rec);
    }
}

std::vector<DiscoveredDevice> discover_devices() { return discover_devices(DiscoveryScans{}); }

std::vector<DiscoveredDevice> discover_devices(const DiscoveryScans& scans) {
    using Found = std::optional<std::vector<DiscoveredDevice>>;
    // This order fixes the order of the result and which record dedup_discovered_devices meets
    // first. kind_name relies on the same positions.
    const DeviceScan* order[] = {&scans.usb, &scans.udp, &scans.zenoh};
    Found results[3];
    // A scan that throws contributes nothing and leaves the others' results standing.
    auto run = [](const DeviceScan& scan) -> Found {
        try {
            return scan();
        } catch (...) {
            return std::nullopt;
        }
    };
    // Each scan runs on a thread of its own, with its own copy of the scan, and is waited for
    // interruptibly: a caller's Ctrl-C ends the wait, and the threads finish (within the scans'
    // time-outs) on their own.
    std::optional<rt::oneshot::Receiver<Found>> pending[3];
    for (std::size_t i = 0; i < 3; ++i) {
        // A scan that is not set leaves its result empty and starts no thread.
        if (!*order[i]) continue;
        auto [tx, rx] = rt::oneshot::channel<Found>();
        try {
            // The result of send is ignored because the receiver is gone once the caller has
            // stopped waiting.
            std::thread([run, scan = *order[i], tx = std::move(tx)]() mutable { (void)tx.send(run(scan)); }).detach();
            pending[i].emplace(std::move(rx));
        } catch (const std::system_error&) {
            results[i] = run(*order[i]);  // no thread to be had: scan here instead
        }
    }
    for (std::size_t i = 0; i < 3; ++i) {
        if (!pending[i]) continue;
        // The scans run side by side, so waiting for them in turn takes about as long as the
        // slowest. A wait that yields nothing leaves the result empty, as does a scan that threw.
        if (auto got = rt::wait(pending[i]->recv())) results[i] = std::move(*got);
    }
    std::vector<DiscoveredDevice> all;
    for (std::size_t i = 0; i < 3; ++i) {
        // An empty optional means no outcome and logs nothing, while a scan that ran and found
        // nothing logs a count of 0.
        if (!results[i]) continue;
        log(LogLevel::Debug, kDiscoveryLog, "Found {} {} devices", results[i]->size(), kind_name(i));
        for (auto& d : *results[i]) all.push_back(std::move(d));
    }
    all = dedup_discovered_devices(std::move(all));
    for (const auto& d : all) {
        const std::string sn = d.sn ? *d.sn : std::string("unknown");
        switch (d.transport_type) {
        case TransportType::Usb:
        case TransportType::CppNative:
            log(LogLevel::Info, kDiscoveryLog, "  - {} (USB: {})", sn, d.address);
            break;
        case TransportType::Udp:
            if (d.local_ip) log(LogLevel::Info, kDiscoveryLog, "{} (ip: {}, via {})", sn, d.address, *d.local_ip);
            else log(LogLevel::Info, kDiscoveryLog, "{} (ip: {})", sn, d.address);
            break;
        case TransportType::Zenoh:
            if (d.address.starts_with("zenoh://")) log(LogLevel::Info, kDiscoveryLog, "  - {} (Zenoh: {})", sn, d.address);
            else log(LogLevel::Info, kDiscoveryLog, "{} (ip: {})", sn, d.address);
            break;
        }
    }
    log(LogLevel::Debug, kDiscoveryLog, "discovery::scan UDP+USB count: {}", all.size());
    return all;
}

std::vector<DiscoveredDevice> dedup_discovered_devices(std::vector<DiscoveredDevice> devices, bool per_address) {
    std::vector<DiscoveredDevice> out;
    out.reserve(devices.size());
    std::unordered_map<std::string, std::size_t> by_key;  // normalised sn -> its record in out
    by_key.reserve(devices.size());
    for (auto& d : devices) {
        // Records without a serial number cannot be matched and are all kept.
        if (!d.sn) {
            out.push_back(std::move(d));
            continue;
        }
        const auto [it, fresh] = by_key.try_emplace(dots_to_underscores(*d.sn), out.size());
        // True for records from USB or plain UDP. A record of type Zenoh does not count, even when
        // its address is an ip and port.
        const auto direct = [](const DiscoveredDevice& r) {
            return r.transport_type == TransportType::Usb || r.transport_type == TransportType::Udp;
        };
        if (fresh) {
            out.push_back(std::move(d));
        } else if (DiscoveredDevice& found = out[it->second];
                   found.address.starts_with("zenoh://") && !d.address.starts_with("zenoh://")) {
            // Replaced in place, so the device keeps its position in the list and the stored index
            // stays valid.
            found = std::move(d);
        } else if (direct(found) && direct(d) &&
                   (*found.sn != *d.sn || (per_address && discover_field_may_be_cut(*d.sn) && found.address != d.address))) {
            // Each reports its own serial number: two devices ("G.1", "G_1") that only share a key;
            // or two addresses answer with a field that may be the beginning of two serial numbers.
            out.push_back(std::move(d));
        }
    }
    return out;
}

// A field shorter than the limit holds the whole serial number; one that fills it may have lost
// its end. With a field of 16 bytes, 15 characters are complete and 16 are in doubt.
bool discover_field_may_be_cut(std::string_view field) { return field.size() >= kDiscoverSerialBytes; }

bool same_subnet(std::string_view a, std::string_view b) {
    auto parts = [](std::string_view s) {
        std::vector<std::string_view> v;
        for (;;) {
            const auto dot = s.find('.');
            // At the last part dot is npos, and substr then takes all that remains. An empty text
            // gives one empty part.
            v.push_back(s.substr(0, dot));
            if (dot == std::string_view::npos) return v;
            s.remove_prefix(dot + 1);
        }
    };
    const auto pa = parts(a), pb = parts(b);
    // The counts are tested first, which keeps the indexing in range and makes text that does not
    // have four parts match nothing.
    return pa.size() == 4 && pb.size() == 4 && pa[0] == pb[0] && pa[1] == pb[1] && pa[2] == pb[2];
}

}  // namespace kova::client
