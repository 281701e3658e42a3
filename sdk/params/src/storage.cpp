#include "kova/sdk/storage.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <random>
#include <system_error>

#include <openssl/evp.h>

#include "kova/core/debug_text.hpp"
#include "kova/core/utf8.hpp"
#include "kova/rt/process.hpp"
#include "kova/rt/time.hpp"
#include "kova/sdk/os.hpp"

namespace kova::sdk {

namespace {

bool storage_byte(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '.' ||
           c == '_';
}

bool storage_name(std::string_view s, std::size_t max) {
    if (s == "." || s == ".." || s.size() > max) return false;
    for (unsigned char c : s) {
        if (!storage_byte(c)) return false;
    }
    return true;
}

constexpr std::size_t kMaxSerialBytes = 64;
// Bytes of a long serial number shown before the digest of the whole in its name.
constexpr std::size_t kLongSerialPrefixBytes = 32;

// The owner's directory and the serial number's name there.
SdkResult<std::pair<path, std::string>> owner_dir(std::string_view user_id, std::string_view sn) {
    if (auto r = validate_storage_user_id(user_id); !r) return std::unexpected(std::move(r.error()));
    auto name = device_sn_storage_name(sn);
    if (!name) return std::unexpected(std::move(name.error()));
    return std::pair{user_id.empty() ? sdk_base_dir() : sdk_users_dir() / path(std::string(user_id)), std::move(*name)};
}

}  // namespace

path sdk_base_dir() { return home_dir_or_dot() / ".kova" / "sdk"; }
path sdk_users_dir() { return sdk_base_dir() / "users"; }
path user_registry_path() { return sdk_users_dir() / "registry.toml"; }

SdkResult<path> sdk_user_dir(std::string_view user_id) {
    if (auto r = validate_storage_user_id(user_id); !r) return std::unexpected(std::move(r.error()));
    return sdk_users_dir() / path(std::string(user_id));
}

SdkResult<> validate_storage_user_id(std::string_view user_id) {
    if (user_id.empty() || storage_name(user_id, 80)) return {};
    return std::unexpected(SdkError::internal("invalid SDK user id for storage: " + core::debug_quoted(user_id)));
}

SdkResult<> validate_storage_device_sn(std::string_view sn) {
    if (!sn.empty() && storage_name(sn, kMaxSerialBytes)) return {};
    return std::unexpected(SdkError::internal("invalid device serial number '" + std::string(sn) +
                                              "'; expected a non-empty safe device serial name"));
}

namespace {

// Each byte outside [0-9A-Za-z._-], and a leading '.', as '%' and two upper-case hexadecimal digits.
std::string escaped_storage_text(std::string_view sn) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < sn.size(); ++i) {
        const auto c = static_cast<unsigned char>(sn[i]);
        if (storage_byte(c) && !(i == 0 && c == '.')) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// The previous version named a device by its DISCOVER reply's field, the first 16 bytes.
constexpr std::size_t kDiscoverFieldBytes = kEarlierFieldBytes;

path owner_base(std::string_view user_id) {
    return user_id.empty() ? sdk_base_dir() : sdk_users_dir() / path(std::string(user_id));
}

// The file as it is named today, unless only the earlier name's exists.
path existing_or_earlier(path today, const std::optional<path>& earlier) {
    std::error_code ec;
    if (!earlier || std::filesystem::symlink_status(today, ec).type() != std::filesystem::file_type::not_found) return today;
    if (std::filesystem::symlink_status(*earlier, ec).type() == std::filesystem::file_type::not_found) return today;
    return *earlier;
}

}  // namespace

SdkResult<std::string> device_sn_storage_name(std::string_view sn) {
    auto safe = validate_storage_device_sn(sn);
    if (safe) return std::string(sn);
    if (sn.empty()) return std::unexpected(std::move(safe.error()));
    if (sn.size() <= kMaxSerialBytes) return escaped_storage_text(sn);
    return escaped_storage_text(sn.substr(0, kLongSerialPrefixBytes)) + "~" + sha256_hex(sn);
}

std::optional<std::string> earlier_device_sn_storage_name(std::string_view sn) {
    if (sn.size() <= kDiscoverFieldBytes) return std::nullopt;
    // The field as the reply gave it (its NUL padding cut), named as today's names any serial
    // number of 16 bytes: as it is when safe, else escaped. Only the device whose whole serial
    // number is that field has it as today's name, as for a safe field.
    std::string_view field = sn.substr(0, kDiscoverFieldBytes);
    while (!field.empty() && field.back() == '\0') field.remove_suffix(1);
    auto name = device_sn_storage_name(field);
    if (!name) return std::nullopt;
    return std::move(*name);
}

SdkResult<std::optional<path>> earlier_param_file_path(std::string_view user_id, std::string_view sn) {
    if (auto r = validate_storage_user_id(user_id); !r) return std::unexpected(std::move(r.error()));
    auto name = earlier_device_sn_storage_name(sn);
    if (!name) return std::nullopt;
    return owner_base(user_id) / "params" / (*name + ".toml");
}

SdkResult<std::optional<path>> earlier_calibrated_hand_model_path(std::string_view user_id, std::string_view sn) {
    if (auto r = validate_storage_user_id(user_id); !r) return std::unexpected(std::move(r.error()));
    auto name = earlier_device_sn_storage_name(sn);
    if (!name) return std::nullopt;
    return owner_base(user_id) / "models" / (*name + "_hand.urdf");
}

SdkResult<path> param_file_read_path(std::string_view user_id, std::string_view sn) {
    auto today = param_file_path(user_id, sn);
    if (!today) return today;
    auto earlier = earlier_param_file_path(user_id, sn);
    if (!earlier) return std::unexpected(std::move(earlier.error()));
    return existing_or_earlier(std::move(*today), *earlier);
}

SdkResult<path> param_file_path(std::string_view user_id, std::string_view sn) {
    auto dir = owner_dir(user_id, sn);
    if (!dir) return std::unexpected(std::move(dir.error()));
    return dir->first / "params" / (dir->second + ".toml");
}

SdkResult<path> calibrated_hand_model_path(std::string_view user_id, std::string_view sn) {
    auto dir = owner_dir(user_id, sn);
    if (!dir) return std::unexpected(std::move(dir.error()));
    return dir->first / "models" / (dir->second + "_hand.urdf");
}

SdkResult<> ensure_parent_dir(const path& p) {
    const path parent = p.parent_path();
    if (parent.empty()) return {};
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) {
        return std::unexpected(SdkError::internal("failed to create directory " + parent.string() + ": " +
                                                  os_error_text(ec.value())));
    }
    return {};
}

SdkResult<> ensure_owner_subdir(std::string_view user_id, const path& dir) {
    if (user_id.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (!ec) return {};
        return std::unexpected(
            SdkError::internal("failed to create directory " + dir.string() + ": " + os_error_text(ec.value())));
    }
    auto own = sdk_user_dir(user_id);
    if (!own) return std::unexpected(std::move(own.error()));
    if (dir.parent_path() != *own)
        return std::unexpected(SdkError::internal("directory " + dir.string() + " is not inside " + own->string()));
    if (mkdir(dir.c_str(), 0777) == 0 || errno == EEXIST) return {};
    if (errno == ENOENT) {
        return std::unexpected(SdkError::internal("SDK user '" + std::string(user_id) + "' has no directory " +
                                                  own->string() + " (deleted, or never made by create_user); nothing was written"));
    }
    return std::unexpected(
        SdkError::internal("failed to create directory " + dir.string() + ": " + os_error_text(errno)));
}

std::string sha256_hex(std::string_view s) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(s.data(), s.size(), md, &len, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out += kHex[md[i] >> 4];
        out += kHex[md[i] & 15];
    }
    return out;
}

std::string format_timestamp(std::int64_t unix_seconds, std::uint32_t nanos) {
    const std::tm tm = rt::utc_calendar(unix_seconds);
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out(buf, n);
    if (nanos != 0) {
        char frac[16];
        std::snprintf(frac, sizeof frac, "%09u", nanos);
        std::size_t digits = 9;
        if (nanos % 1000000 == 0) digits = 3;
        else if (nanos % 1000 == 0) digits = 6;
        out += '.';
        out.append(frac, digits);
    }
    out += "+00:00";
    return out;
}

std::string timestamp_now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return format_timestamp(ts.tv_sec, static_cast<std::uint32_t>(ts.tv_nsec));
}

std::string random_uuid_hex() {
    // Seeded again in a forked child, whose copy would draw the parent thread's next ids (temporary
    // file names other writers must not share).
    thread_local std::mt19937_64 rng;
    thread_local std::optional<std::uint64_t> seeded_in;
    if (seeded_in != rt::fork_generation()) {
        std::random_device rd;
        std::seed_seq seq{rd(), rd(), rd(), rd(), static_cast<unsigned>(getpid())};
        rng.seed(seq);
        seeded_in = rt::fork_generation();
    }
    std::uint64_t hi = rng(), lo = rng();
    hi = (hi & ~0xF000ull) | 0x4000ull;                         // version 4
    lo = (lo & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;  // RFC 4122 variant
    char buf[33];
    std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(hi),
                  static_cast<unsigned long long>(lo));
    return std::string(buf, 32);
}

std::expected<std::string, FileReadError> read_file_bytes(const path& p, std::uint64_t limit) {
    // The system would cut the path at a NUL and read another file.
    if (p.native().find('\0') != std::string::npos) return std::unexpected(FileReadError{EINVAL, 0, limit});
    return read_regular_file(p, limit);
}

std::expected<std::string, FileReadError> read_text_file(const path& p, std::uint64_t limit) {
    auto text = read_file_bytes(p, limit);
    if (text && !core::valid_utf8(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()))
        return std::unexpected(FileReadError{EILSEQ, 0, limit});
    return text;
}

std::expected<void, FileReplaceError> replace_file_atomically(const path& target, const path& tmp,
                                                              std::string_view text) {
    using Step = FileReplaceError::Step;
    auto fail = [&](Step step, int err, int fd) -> std::expected<void, FileReplaceError> {
        if (fd >= 0) close(fd);
        unlink(tmp.c_str());
        return std::unexpected(FileReplaceError{step, err});
    };
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return fail(Step::Create, errno, -1);
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Step::Write, errno, fd);
        }
        done += static_cast<std::size_t>(n);
    }
    if (fsync(fd) != 0) return fail(Step::Sync, errno, fd);
    if (close(fd) != 0) return fail(Step::Write, errno, -1);
    if (rename(tmp.c_str(), target.c_str()) != 0) return fail(Step::Rename, errno, -1);
    // The rename itself reaches the disk only with the directory.
    path dir = target.parent_path();
    if (dir.empty()) dir = ".";
    const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return {};
}

std::optional<std::string> over_limit(std::uint64_t size, std::uint64_t limit) {
    if (size <= limit) return std::nullopt;
    return "the file would be " + std::to_string(size) + " bytes, over the limit of " + std::to_string(limit) +
           " bytes";
}

void lock_retry_pause(std::chrono::milliseconds d) { rt::wait(rt::sleep(d)); }

namespace {

// The descriptors of this process's directory locks, each + 1 (0: a free slot). An flock belongs
// to the open file description, which a forked child's copy of the descriptor shares: a child
// that lives on would keep the lock from every process after this one let go of it (or died). A
// child closes its copies at once; the locks stay this process's.
constexpr std::size_t kLockSlots = 64;
std::atomic<int> g_lock_fds[kLockSlots];
// From the open of a lock's descriptor until it has its slot, and across a fork: no child gets a
// descriptor that is in no slot.
std::mutex g_lock_open_mu;

int claim_lock_slot(int fd) {
    for (std::size_t i = 0; i < kLockSlots; ++i) {
        int free = 0;
        if (g_lock_fds[i].compare_exchange_strong(free, fd + 1)) return static_cast<int>(i);
    }
    return -1;  // more locks at once than slots: such a lock is only released explicitly
}

void lock_fork_prepare() { g_lock_open_mu.lock(); }
void lock_fork_parent() { g_lock_open_mu.unlock(); }
void lock_fork_child() {
    for (auto& slot : g_lock_fds)
        if (const int v = slot.exchange(0); v > 0) close(v - 1);
    g_lock_open_mu.unlock();
}
const bool g_lock_fork_handlers = pthread_atfork(&lock_fork_prepare, &lock_fork_parent, &lock_fork_child) == 0;

}  // namespace

DirectoryLock::~DirectoryLock() {
    if (fd_ < 0) return;
    if (slot_ >= 0) {
        // Emptied already in a forked child, whose handler closed the copy: the number may name
        // another file there now.
        int mine = fd_ + 1;
        if (!g_lock_fds[slot_].compare_exchange_strong(mine, 0)) return;
    }
    // Released outright: a child forked since may still share the description.
    flock(fd_, LOCK_UN);
    close(fd_);
}

std::expected<DirectoryLock, int> lock_directory(const path& dir, int attempts) {
    (void)g_lock_fork_handlers;
    std::unique_lock opening(g_lock_open_mu);
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    DirectoryLock held(fd, claim_lock_slot(fd));
    opening.unlock();
    for (int attempt = 0; attempt < attempts;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return held;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return std::unexpected(errno);
        if (++attempt < attempts) lock_retry_pause();
    }
    return std::unexpected(EWOULDBLOCK);
}

std::expected<DirectoryLock, DeviceRunLockError> lock_device_run(std::string_view user_id, std::string_view kind,
                                                                  std::string_view sn) {
    auto owner = owner_dir(user_id, sn);
    if (!owner) return std::unexpected(DeviceRunLockError{EINVAL, owner.error().to_string()});
    // Not in params/ or models/, which hold the device's files alone. A named user's own directory
    // is never made here: a user deleted meanwhile stays deleted.
    const auto locks = owner->first / "locks";
    const auto dir = locks / (std::string(kind) + "_" + owner->second);
    if (auto made = ensure_owner_subdir(user_id, locks); !made)
        return std::unexpected(DeviceRunLockError{ENOENT, dir.string() + ": " + made.error().to_string()});
    std::error_code ec;
    std::filesystem::create_directory(dir, ec);
    auto lock = lock_directory(dir, 1);
    if (lock) return std::move(*lock);
    return std::unexpected(DeviceRunLockError{lock.error(), dir.string() + ": " + os_error_text(lock.error())});
}

}  // namespace kova::sdk

namespace kova::sdk {

namespace {

// Length of the white-space character that starts at s[i], or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
    const unsigned c = b(0);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    if (c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
    if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
    if (c == 0xE2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
        return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
    if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
    if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
    return 0;
}

// Length of the white-space character that ends at s[end-1], or 0.
std::size_t space_before(std::string_view s, std::size_t end) {
    for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
        const std::size_t start = end - len;
        if ((static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) continue;  // inside a character
        return space_at(s, start) == len ? len : 0;
    }
    return 0;
}

}  // namespace

std::string_view trim_whitespace(std::string_view s) {
    std::size_t begin = 0, end = s.size();
    while (begin < end) {
        const std::size_t n = space_at(s, begin);
        if (n == 0) break;
        begin += n;
    }
    while (end > begin) {
        const std::size_t n = space_before(s, end);
        if (n == 0) break;
        end -= n;
    }
    return s.substr(begin, end - begin);
}

}  // namespace kova::sdk
