/*
 * Captures a device's log frames to a dated binary file and, once a symbol file is at hand,
 * decodes them into log records and hub entries. The stream loop passes each sample to the
 * capture, which checks its header, appends the raw frame to the file and then decodes it or
 * queues it. The first frame may start a look-up on a separate thread, which loads a cached symbol
 * file or downloads one and puts the decoder into the state shared per serial number. A flag set
 * at the look-up's end tells the capture to decode its queue, oldest first, before newer frames.
 */
#include "kova/sdk/device_log.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <condition_variable>
#include <functional>
#include <map>
#include <thread>
#include <utility>
#include <nlohmann/json.hpp>

#include "kova/rt/threads.hpp"
#include "kova/sdk/log.hpp"
#include "kova/sdk/os.hpp"
#include "kova/sdk/sdk_logger.hpp"
#include "kova/sdk/storage.hpp"

namespace kova::sdk {
namespace fs = std::filesystem;

namespace {
constexpr std::string_view kDevice = "kova_sdk::device";
constexpr std::string_view kElf = "kova_sdk::log::elf_manager";

std::string errno_text(int e) { return os_error_text(e); }

std::string byte_list(std::span<const std::uint8_t> p) {
    std::string s = "[";
    // A 40-byte payload shows its first 32 bytes with no mark of the cut; the caller logs the full
    // size beside the list.
    const std::size_t n = std::min<std::size_t>(p.size(), 32);
    for (std::size_t i = 0; i < n; ++i) {
        if (i) s += ", ";
        s += std::to_string(p[i]);
    }
    return s + "]";
}

// Loops until all n bytes are out, since write may accept fewer than asked: if 300 of 1000 are
// taken, the next call starts at byte 300 with 700 left. A call interrupted by a signal is
// repeated. `err` is set only when the result is false.
bool write_all(int fd, const std::uint8_t* p, std::size_t n, int& err) {
    // One write call per record: O_APPEND places it whole at the end.
    while (n) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            err = errno;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// Percent-encodes each byte outside the unreserved set, so a value cannot add a separator to a
// URL: '/' (0x2F) becomes "%2F". The bytes are taken as unsigned because a negative char would be
// invalid for isalnum and as an index into `hex`.
std::string pct(std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    std::string o;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') o += static_cast<char>(c);
        else { o += '%'; o += hex[c >> 4]; o += hex[c & 15]; }
    }
    return o;
}

bool storage_safe(std::string_view s) { return validate_storage_device_sn(s).has_value(); }

struct HttpResult {
    bool ok = false;  // transport succeeded and the answer stayed within its bound
    long status = 0;
};

// Where an answer's body goes: a string or a file, never past `limit` bytes.
struct Sink {
    // `text` wins when it is set; otherwise the bytes go to `fd`, which the sink does not close.
    std::string* text = nullptr;
    int fd = -1;
    std::uint64_t limit = 0, got = 0;
    // These tell the two refusals by `collect` apart after the transfer, where curl itself reports
    // just a write error for both.
    bool over = false, failed = false;
};

// curl's write callback: returning fewer bytes than were offered makes curl abort the transfer.
std::size_t collect(char* p, std::size_t sz, std::size_t n, void* ud) {
    auto& s = *static_cast<Sink*>(ud);
    const std::size_t len = sz * n;
    // `got` stays at or below `limit`, so the subtraction cannot wrap, as adding `len` to `got`
    // might. With a limit of 100 and 90 bytes taken, a chunk of 20 exceeds the 10 left and is
    // refused whole.
    if (len > s.limit - s.got) {
        s.over = true;
        return 0;  // ends the transfer
    }
    s.got += len;
    if (s.text) {
        s.text->append(p, len);
    } else {
        int err = 0;
        if (!write_all(s.fd, reinterpret_cast<const std::uint8_t*>(p), len, err)) {
            s.failed = true;
            return 0;
        }
    }
    return len;
}

// Set by an exit handler that the first symbol-file thread registers, and read by curl's progress
// callback, whose non-zero result aborts the transfer.
std::atomic<bool> g_exiting{false};

// Progress checks: a process on its way out stops its downloads.
int progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return g_exiting.load() ? 1 : 0; }

// Runs one GET into `sink`. An HTTP error status still gives ok = true and its body still lands in
// the sink, so callers must check `status` as well.
HttpResult http_get(const std::string& url, const SymbolFileSource& src, Sink& sink) {
    HttpResult r;
    CURL* h = curl_easy_init();
    if (!h) return r;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Both lists matter because redirects are followed: without the second, a redirect would be
    // held to curl's default protocols instead of these two.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    // Requests run on several threads, and curl's signal-based time-outs are not fit for that.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, src.connect_timeout_ms);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, src.request_timeout_ms);
    // An announced length past the bound is refused before a byte of the body is read.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sink.limit));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    // curl calls the progress function only when NOPROGRESS is off; without this line an exit
    // would not stop a download.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, progress);
    const CURLcode c = curl_easy_perform(h);
    if (c == CURLE_OK && !sink.over && !sink.failed) {
        r.ok = true;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
    } else if (c == CURLE_FILESIZE_EXCEEDED || sink.over) {
        sink.over = true;
        log(LogLevel::Debug, kElf, "Firmware service answer over {} bytes refused: {}", sink.limit, url);
    }
    curl_easy_cleanup(h);
    return r;
}

// A download's temporary file beside its target, removed unless kept.
struct TempFile {
    fs::path path;
    bool keep = false;
    TempFile() = default;
    // The source is marked as kept, so its destructor does not unlink the file that now belongs to
    // the new object. Returning a TempFile inside std::expected depends on this: the local one is
    // destroyed right after the move.
    TempFile(TempFile&& o) noexcept : path(std::move(o.path)), keep(std::exchange(o.keep, true)) {}
    TempFile& operator=(TempFile&&) = delete;
    ~TempFile() {
        if (!keep && !path.empty()) ::unlink(path.c_str());
    }
};

// `too_big` tells a symbol file refused for its size from other failures.
std::expected<TempFile, ElfDownloadError> fetch_to_temp(const SymbolFileSource& src, const std::string& type,
                                                        const std::string& version, const fs::path& target,
                                                        bool* too_big = nullptr) {
    using K = ElfDownloadError::Kind;
    auto fail = [&](K k) { ElfDownloadError e; e.kind = k; e.type = type; e.version = version; return e; };
    if (src.service_base.empty()) return std::unexpected(fail(K::NoFirmware));
    std::string body;
    Sink list_sink{&body, -1, src.max_list_bytes};
    auto list = http_get(src.service_base + "/v1/firmwares?sn=" + pct(type), src, list_sink);
    if (!list.ok) return std::unexpected(fail(K::Network));
    if (list.status < 200 || list.status > 299) {
        auto e = fail(K::NotAvailable);
        e.status = list.status;
        return std::unexpected(e);
    }
    // With exceptions turned off, malformed JSON comes back as a discarded value, reported here as
    // a network error; valid JSON of another shape is reported as no firmware.
    auto doc = nlohmann::json::parse(body, nullptr, false);
    body = {};
    if (doc.is_discarded()) return std::unexpected(fail(K::Network));
    if (!doc.is_object() || !doc.contains("data") || !doc["data"].is_array()) return std::unexpected(fail(K::NoFirmware));
    std::string id;
    // The first entry with the right version and a string id decides. If its `has_elf` is missing
    // or not true, the search ends with NoElf, even when a later entry repeats the version; an
    // entry without a string id is passed over.
    for (const auto& el : doc["data"]) {
        if (!el.is_object()) continue;
        auto v = el.find("version");
        auto i = el.find("id");
        if (v == el.end() || !v->is_string() || v->get<std::string>() != version) continue;
        if (i == el.end() || !i->is_string()) continue;
        auto h = el.find("has_elf");
        if (h == el.end() || !h->is_boolean() || !h->get<bool>()) return std::unexpected(fail(K::NoElf));
        id = i->get<std::string>();
        break;
    }
    // An id that is no storage name never enters the request path.
    if (id.empty() || !storage_safe(id)) return std::unexpected(fail(K::NoFirmware));
    auto io_fail = [&](int err) {
        auto e = fail(K::Io);
        e.path = target.string();
        e.io = errno_text(err);
        return e;
    };
    // Streamed to a temporary file, so no answer is held in memory and no reader sees part of it.
    std::string name = target.string() + ".XXXXXX.tmp";
    // The 4 is the length of the ".tmp" suffix that follows the six replaced characters. The file
    // lies in the target's directory, so the later rename stays within one file system and can
    // replace the target in one step.
    const int fd = ::mkstemps(name.data(), 4);
    if (fd < 0) return std::unexpected(io_fail(errno));
    // From here each early return deletes the file through `tmp`; the descriptor is not covered by
    // it and must be closed on every path.
    TempFile tmp;
    tmp.path = name;
    ::fchmod(fd, 0644);
    Sink file_sink{nullptr, fd, src.max_elf_bytes};
    auto elf = http_get(src.service_base + "/v1/firmwares/" + pct(id) + "/elf", src, file_sink);
    if (too_big) *too_big = file_sink.over;
    if (file_sink.failed) {
        const int err = errno;
        ::close(fd);
        return std::unexpected(io_fail(err));
    }
    // The contents are forced to disk before the caller renames the file; otherwise a crash could
    // leave the final name on incomplete data.
    if (elf.ok && ::fsync(fd) != 0) {
        const int err = errno;
        ::close(fd);
        return std::unexpected(io_fail(err));
    }
    // Close can still report a delayed write error. It matters only for a completed transfer;
    // after a failed one the network error below is returned instead.
    if (::close(fd) != 0 && elf.ok) return std::unexpected(io_fail(errno));
    if (!elf.ok) return std::unexpected(fail(K::Network));
    if (elf.status < 200 || elf.status > 299) {
        auto e = fail(K::DownloadFailed);
        e.id = id;
        e.status = elf.status;
        return std::unexpected(e);
    }
    return tmp;
}

// Returns 0 or the errno of the rename. The directory is then synced so that the new name survives
// a crash, but as a best effort: a failure there is not reported, since the file is already in
// place.
int rename_into(const fs::path& tmp, const fs::path& target) {
    if (::rename(tmp.c_str(), target.c_str()) != 0) return errno;
    const int dfd = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return 0;
}
}  // namespace

std::string escape_control(std::string_view s) {
    std::string o;
    o.reserve(s.size());
    for (unsigned char c : s) {
        // Bytes from 0x80 up pass unchanged, which keeps UTF-8 text intact. DEL (0x7f) is escaped
        // with the other control characters, and ESC (0x1b) comes out as the four characters \x1b.
        if (c >= 0x20 && c != 0x7f) { o += static_cast<char>(c); continue; }
        switch (c) {
            case '\n': o += "\\n"; break;
            case '\r': o += "\\r"; break;
            case '\t': o += "\\t"; break;
            default: {
                static const char* hex = "0123456789abcdef";
                o += "\\x";
                o += hex[c >> 4];
                o += hex[c & 15];
            }
        }
    }
    return o;
}

// Reads the file whole within the size bound and parses its table. A file without a log table gets
// a kind of its own, apart from one that cannot be parsed.
std::expected<LogDecoder, LogDecoderError> load_log_decoder(const fs::path& elf) {
    using K = LogDecoderError::Kind;
    // Plain reads: a stream reading a directory or a failing disk throws instead of failing.
    auto bytes = read_file_bytes(elf, kMaxSymbolFileBytes);
    if (!bytes) {
        return std::unexpected(LogDecoderError{K::ReadFailed, "failed to read ELF file " + elf.string() + ": " +
                                                                  read_error_text(bytes.error())});
    }
    auto t = defmt::Table::parse({reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()});
    if (t) return std::move(*t);
    if (t.error().kind == defmt::ParseError::NoTable)
        return std::unexpected(LogDecoderError{K::NoLogTable, "ELF file does not contain defmt data"});
    return std::unexpected(LogDecoderError{K::ParseFailed, "failed to parse ELF: " + t.error().text});
}

std::optional<LogEntry> LogReceiver::try_recv() {
    std::lock_guard lk(mu_);
    if (q_.empty()) return std::nullopt;
    LogEntry e = std::move(q_.front());
    q_.pop_front();
    return e;
}

// The hub keeps a weak reference, so dropping the returned pointer ends the subscription. The
// queue starts empty; past entries come from replay(). Subscribing first and then reading replay()
// may show an entry twice, while the opposite order may miss one.
std::shared_ptr<LogReceiver> LogHub::subscribe() {
    auto r = std::make_shared<LogReceiver>();
    std::lock_guard lk(mu_);
    receivers_.push_back(r);
    return r;
}

// Locks the hub and then each receiver in turn; try_recv takes the receiver's lock alone, so the
// two cannot deadlock. A receiver that does not keep up loses its oldest entry and does not hold
// up the publisher: with 256 queued, the next entry pushes out the first.
std::size_t LogHub::publish(const LogEntry& e) {
    std::lock_guard lk(mu_);
    if (replay_.size() >= kReplay) replay_.pop_front();
    replay_.push_back(e);
    std::size_t n = 0;
    for (auto it = receivers_.begin(); it != receivers_.end();) {
        if (auto r = it->lock()) {
            std::lock_guard rl(r->mu_);
            if (r->q_.size() >= kChannel) r->q_.pop_front();
            r->q_.push_back(e);
            ++n;
            ++it;
        } else {
            // A dropped receiver is removed at the next publish, not at the moment it goes away.
            it = receivers_.erase(it);
        }
    }
    return n;
}

std::vector<LogEntry> LogHub::replay() const {
    std::lock_guard lk(mu_);
    return {replay_.begin(), replay_.end()};
}

void LogHub::clear_replay() {
    std::lock_guard lk(mu_);
    replay_.clear();
}

void reset_log_state(DeviceLogState& st) { st.hub.clear_replay(); }

// operator[] leaves a null pointer for a new serial number, which is filled in under the same
// lock, so all callers get one shared state. Entries are not erased, so a loaded decoder outlives
// a reconnect.
std::shared_ptr<DeviceLogState> device_log_state(const std::string& sn) {
    static std::mutex mu;
    static std::map<std::string, std::shared_ptr<DeviceLogState>> table;
    std::lock_guard lk(mu);
    auto& s = table[sn];
    if (!s) {
        s = std::make_shared<DeviceLogState>();
        s->log_dir = sdk_log_dir();
    }
    return s;
}

std::pair<std::string, std::string> log_type_and_version(const std::optional<DeviceIdent>& info) {
    if (!info) return {"UNKN", "0.0.0"};
    const std::string& sn = info->serial_number;
    // The 4th byte must end a character: the 5th byte, if any, must not be a continuation byte.
    bool whole = sn.size() >= 4;
    if (whole && sn.size() > 4 && (static_cast<unsigned char>(sn[4]) & 0xC0) == 0x80) whole = false;
    if (whole) {
        // and no character may start in the first 4 bytes and run past them
        for (std::size_t i = 0; i < 4;) {
            unsigned char c = static_cast<unsigned char>(sn[i]);
            // The lead byte gives the UTF-8 length: 0xC3 >> 5 is 6, so two bytes. For "ABC"
            // followed by 0xC3 as the fourth and last byte, i + len is 3 + 2 = 5, past 4, and the
            // code falls back to "UNKN"; the check on the fifth byte cannot catch this, as there
            // is none. Stray continuation bytes count as one.
            std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
            if (i + len > 4) { whole = false; break; }
            i += len;
        }
    }
    return {whole ? sn.substr(0, 4) : "UNKN", info->firmware_version};
}

SymbolFileSource SymbolFileSource::from_environment() {
    SymbolFileSource s;
    s.cache_root = home_dir_or_dot() / ".kova" / "elf";
    // Trailing slashes are stripped because request paths are appended with their own leading
    // "/v1".
    if (const char* b = std::getenv("KOVA_FIRMWARE_SERVICE")) s.service_base = b;
    while (!s.service_base.empty() && s.service_base.back() == '/') s.service_base.pop_back();
    return s;
}

std::string ElfDownloadError::text() const {
    switch (kind) {
        case Kind::Network: return "network error";
        case Kind::NotAvailable: return "ELF not available for " + type + " v" + version + " (HTTP " + std::to_string(status) + ")";
        case Kind::DownloadFailed: return "ELF download failed for firmware " + id + " (HTTP " + std::to_string(status) + ")";
        case Kind::Io: return "IO error at " + path + ": " + io;
        case Kind::NoFirmware: return "no published firmware found for " + type + " v" + version;
        case Kind::NoElf: return "firmware " + type + " v" + version + " does not have an ELF file";
    }
    return {};
}

std::expected<fs::path, ElfDownloadError> fetch_firmware_elf(const SymbolFileSource& src, const std::string& type,
                                                             const std::string& version, const fs::path& target) {
    auto tmp = fetch_to_temp(src, type, version, target);
    if (!tmp) return std::unexpected(tmp.error());
    // The error returns before `keep` is set, so a failed rename also deletes the temporary file.
    if (const int err = rename_into(tmp->path, target)) {
        ElfDownloadError e;
        e.kind = ElfDownloadError::Kind::Io;
        e.type = type;
        e.version = version;
        e.path = target.string();
        e.io = errno_text(err);
        return std::unexpected(e);
    }
    tmp->keep = true;
    return target;
}

DeviceLogCapture::DeviceLogCapture(std::string device_name, const std::optional<DeviceIdent>& info,
                                   std::shared_ptr<DeviceLogState> state, SymbolFileSource source)
    : name_(std::move(device_name)), state_(std::move(state)), source_(std::move(source)) {
    std::tie(type_, version_) = log_type_and_version(info);
    std::error_code ec;
    fs::create_directories(state_->log_dir, ec);
    if (ec) {
        log(LogLevel::Warn, kDevice, "[{}] Failed to open log file: {}", name_, ec.message());
    } else {
        // The date is taken once, so a capture that runs past midnight goes on writing to the file
        // of the day it started.
        file_path_ = state_->log_dir / ("device_" + local_date() + ".bin");
        // O_APPEND lets captures of several devices, or a restarted one, add to the same file
        // without overwriting each other's frames.
        fd_ = ::open(file_path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        if (fd_ < 0)
            log(LogLevel::Warn, kDevice, "[{}] Failed to open log file: {}", name_, errno_text(errno));
        else
            log(LogLevel::Debug, kDevice, "[{}] Log file opened: {}", name_, file_path_.string());
    }
    log(LogLevel::Info, kDevice, "[{}] Device log load started (type={}, version={})", name_, type_, version_);
}

DeviceLogCapture::~DeviceLogCapture() {
    if (fd_ >= 0) ::close(fd_);
}

// Checks the 10-byte header: a little-endian 64-bit timestamp, then a little-endian 16-bit data
// length. Bytes 8 and 9 of 0x2C and 0x01 mean 300 data bytes, so the payload must hold at least
// 310. A shorter one is logged and dropped, and does not reach the file.
void DeviceLogCapture::on_payload(std::span<const std::uint8_t> p) {
    ++frames_;
    log(LogLevel::Debug, kDevice, "[{}] Received raw log data: {} bytes (frame #{})", name_, p.size(), frames_);
    std::uint16_t len = 0;
    if (p.size() >= 10) len = static_cast<std::uint16_t>(p[8] | (p[9] << 8));
    if (p.size() < 10 || p.size() < 10u + len) {
        log(LogLevel::Warn, kDevice, "[{}] Failed to parse log frame ({} bytes): {}", name_, p.size(), byte_list(p));
        return;
    }
    std::uint64_t ts = 0;
    // Runs from the highest byte down, so that byte 0 ends up lowest whatever the host's byte
    // order.
    for (int i = 7; i >= 0; --i) ts = (ts << 8) | p[static_cast<std::size_t>(i)];
    log(LogLevel::Debug, kDevice, "[{}] Parsed log frame: timestamp={}, data_len={}", name_, ts, len);
    if (fd_ >= 0) {
        int err = 0;
        // Written before any decoding, header included, so the frame is on file even if no symbol
        // file turns up. Bytes past the announced length are left out.
        if (!write_all(fd_, p.data(), 10u + len, err))
            log(LogLevel::Warn, kDevice, "[{}] Failed to write log frame: {}", name_, errno_text(err));
    }
    handle_log_frame(ts, p.subspan(10, len));
}

namespace {

// Holds copies and a shared state, not a pointer to the capture, because the capture may be
// destroyed while its look-up is still running.
struct LookUp {
    std::string name, type, version;
    std::shared_ptr<DeviceLogState> state;
    SymbolFileSource source;
};

// Cache entries this process found unloadable (or refused for their size), with why: not
// downloaded again while it runs. One look-up of an entry at a time, so a second device of the
// same firmware finds the first one's file.
struct CacheEntries {
    // Guards both maps and is held just for the map access. The mutex of a single entry, by
    // contrast, is held for a whole look-up, so `mu` must not be held while waiting for one.
    std::mutex mu;
    std::map<std::string, std::string> refused;
    std::map<std::string, std::shared_ptr<std::mutex>> busy;
    // Entries of `busy` are not erased, so one path keeps the same mutex for the life of the
    // process.
    std::shared_ptr<std::mutex> lock_of(const std::string& path) {
        std::lock_guard lk(mu);
        auto& m = busy[path];
        if (!m) m = std::make_shared<std::mutex>();
        return m;
    }
    std::optional<std::string> refusal(const std::string& path) {
        std::lock_guard lk(mu);
        auto it = refused.find(path);
        return it == refused.end() ? std::nullopt : std::optional(it->second);
    }
    void refuse(const std::string& path, std::string why) {
        std::lock_guard lk(mu);
        refused.insert_or_assign(path, std::move(why));
    }
};
CacheEntries& cache_entries() {
    static auto* c = new CacheEntries;  // leaked: look-ups may still run at exit
    return *c;
}

// Runs on a symbol-file thread. It ends early if the state already has a decoder; otherwise it
// loads the cached file, or downloads, checks and caches one. Each failure is logged and leaves
// the state without a decoder.
void look_up_symbol_file(const LookUp& j) {
    {
        std::lock_guard lk(j.state->decoder_mu);
        if (j.state->decoder) return;
    }
    auto warn_no_file = [&](const std::string& why) {
        log(LogLevel::Warn, kDevice, "[{}] Failed to download ELF for {} v{}: {}. Logs saved but not decoded.", j.name,
            j.type, j.version, why);
    };
    auto warn_unloadable = [&](const std::string& why) {
        log(LogLevel::Warn, kDevice, "[{}] Failed to parse ELF: {}. Logs saved but not decoded.", j.name, why);
    };
    auto use = [&](LogDecoder dec) {
        {
            std::lock_guard lk(j.state->decoder_mu);
            j.state->decoder = std::move(dec);
        }
        log(LogLevel::Info, kDevice, "[{}] ELF loaded, device log decoding enabled", j.name);
    };
    // Device-given names become paths and queries only when they are plain storage names.
    if (!storage_safe(j.type) || !storage_safe(j.version)) {
        ElfDownloadError e;
        e.kind = ElfDownloadError::Kind::NoFirmware;
        e.type = j.type;
        e.version = j.version;
        warn_no_file(e.text());
        return;
    }
    const fs::path dir = j.source.cache_root / j.type;
    std::error_code ec;
    // An error here is not handled on its own: a missing directory shows up later, when the
    // temporary file cannot be created.
    fs::create_directories(dir, ec);
    const fs::path file = dir / ("tenvu-" + j.type + "-v" + j.version + ".elf");
    auto& entries = cache_entries();
    const auto busy = entries.lock_of(file.string());
    // A second look-up of the same file waits here through the first one's download and then finds
    // the file in place, or the recorded refusal.
    std::lock_guard one(*busy);
    if (!fs::exists(file, ec)) {
        // Asked only while the file is missing, so a symbol file put into the cache by other means
        // is loaded despite an earlier refusal.
        if (auto why = entries.refusal(file.string())) {
            warn_unloadable(*why);
            return;
        }
        if (j.source.service_base.empty()) {
            log(LogLevel::Debug, kElf, "No firmware service address set; ELF for {} v{} not requested", j.type, j.version);
            return;
        }
        log(LogLevel::Info, kElf, "Downloading ELF for {} v{}...", j.type, j.version);
        bool too_big = false;
        auto tmp = fetch_to_temp(j.source, j.type, j.version, file, &too_big);
        if (!tmp) {
            // Only an oversized file is remembered at this point. Network and service errors may
            // pass, so a later capture asks again.
            if (too_big) {
                const std::string why = "failed to read ELF file " + file.string() + ": " +
                                        read_error_text(FileReadError{kFileTooLarge, 0});
                entries.refuse(file.string(), why);
            }
            warn_no_file(tmp.error().text());
            return;
        }
        // Checked before it becomes the cache entry: a file that cannot be loaded never does.
        auto dec = load_log_decoder(tmp->path);
        if (!dec) {
            std::string why = dec.error().text;
            // The texts name the file as it is kept, not its temporary name.
            if (auto at = why.find(tmp->path.string()); at != std::string::npos)
                why.replace(at, tmp->path.string().size(), file.string());
            entries.refuse(file.string(), why);
            warn_unloadable(why);
            return;
        }
        // A failed rename costs just the cache entry: the decoder is already in memory and is used
        // below, while the temporary file is deleted.
        if (const int err = rename_into(tmp->path, file); err == 0) {
            tmp->keep = true;
            log(LogLevel::Info, kElf, "ELF downloaded to {}", file.string());
        } else {
            log(LogLevel::Warn, kElf, "ELF for {} v{} not cached at {}: {}", j.type, j.version, file.string(),
                errno_text(err));
        }
        use(std::move(*dec));
        return;
    }
    auto dec = load_log_decoder(file);
    if (!dec) {
        warn_unloadable(dec.error().text);
        return;
    }
    use(std::move(*dec));
}

// The symbol-file threads: a few, started as look-ups come and kept, so a silent service holds
// only these and the devices waiting for them, never a runtime worker.
class LookUpThreads {
public:
    static constexpr std::size_t kThreads = 4;
    // Queues a job and makes sure some thread will take it. False means that no thread exists and
    // none could be started; the job is then taken back out of the queue.
    bool submit(std::function<void()> f) {
        std::lock_guard lk(mu_);
        if (pid_ != ::getpid()) {  // a forked child has none of its parent's threads
            pid_ = ::getpid();
            threads_ = idle_ = 0;
            q_.clear();
        }
        q_.push_back(std::move(f));
        // Compares with the queue length because a thread that was notified still counts as idle
        // until it has the lock. With one idle thread, a first job gives 1 <= 1 and wakes it; a
        // second one right after gives 2 > 1 and goes on to start another thread.
        if (q_.size() <= idle_) {
            cv_.notify_one();
            return true;
        }
        if (threads_ < kThreads) {
            if (auto t = rt::try_start_thread([this] { work(); })) {
                t->detach();
                // Registered with the first thread, so a process that looks up no symbol file gets
                // no exit handler.
                if (threads_++ == 0) std::atexit([] { g_exiting = true; });
                return true;
            }
        }
        if (threads_ > 0) return true;  // a running one takes it later
        q_.pop_back();
        return false;
    }

private:
    void work() {
        ::pthread_setname_np(::pthread_self(), "symbol-files");
        std::unique_lock lk(mu_);
        for (;;) {
            ++idle_;
            cv_.wait(lk, [&] { return !q_.empty(); });
            --idle_;
            auto f = std::move(q_.front());
            q_.pop_front();
            // Released while the job runs, so submits and the other threads go on. The job must
            // not let an exception out, as nothing here would catch it.
            lk.unlock();
            f();
            lk.lock();
        }
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> q_;
    std::size_t threads_ = 0, idle_ = 0;
    pid_t pid_ = ::getpid();
};
LookUpThreads& look_up_threads() {
    static auto* t = new LookUpThreads;  // leaked: its threads never end
    return *t;
}

}  // namespace

void DeviceLogCapture::handle_log_frame(std::uint64_t ts, std::span<const std::uint8_t> data) {
    if (!symbol_file_tried_) {
        // Set before the attempt, so a capture looks once, even if that fails; the next capture of
        // the device tries again.
        symbol_file_tried_ = true;
        bool have = false;
        {
            std::lock_guard lk(state_->decoder_mu);
            have = state_->decoder.has_value();
        }
        if (!have) {
            auto done = std::make_shared<std::atomic<bool>>(false);
            LookUp j{name_, type_, version_, state_, source_};
            const bool started = look_up_threads().submit([j = std::move(j), done] {
                try {
                    look_up_symbol_file(j);
                } catch (const std::exception& e) {
                    log(LogLevel::Warn, kDevice, "[{}] Failed to download ELF for {} v{}: {}. Logs saved but not decoded.",
                        j.name, j.type, j.version, e.what());
                }
                // Set after the decoder is stored, and after a caught exception too. Without it
                // the capture would go on queueing frames and decode none.
                done->store(true);
            });
            if (started) {
                looking_up_ = std::move(done);
            } else {
                log(LogLevel::Warn, kDevice, "[{}] Failed to download ELF for {} v{}: {}. Logs saved but not decoded.",
                    name_, type_, version_, "no thread to look for it");
            }
        }
    }
    if (looking_up_) {
        // Two bounds apply: a count of 1024 frames and 4 MiB of data. At the largest data size of
        // 65535 bytes the second comes first: 64 frames make 4194240 bytes, and one more would
        // pass 4194304, so the oldest is dropped.
        if (!looking_up_->load()) {
            // Kept for when the look-up ends; the oldest make room (they are in the file).
            while (!waiting_.empty() &&
                   (waiting_.size() >= kWaitingFrames || waiting_bytes_ + data.size() > kWaitingBytes)) {
                waiting_bytes_ -= waiting_.front().second.size();
                waiting_.pop_front();
                ++dropped_;
            }
            // Copied because the span points into the caller's payload, which is gone once the
            // call returns.
            waiting_.emplace_back(ts, std::vector<std::uint8_t>(data.begin(), data.end()));
            waiting_bytes_ += data.size();
            return;
        }
        // The queued frames are decoded before the current one, which keeps the entries in order
        // of arrival.
        poll_symbol_file();
    }
    decode(ts, data);
}

// Must run on the thread that feeds the capture: the queue has no lock, and the flag alone is
// shared with the look-up. Clearing `looking_up_` makes later calls return at once. After a failed
// look-up the frames pass through decode() and yield nothing.
void DeviceLogCapture::poll_symbol_file() {
    if (!looking_up_ || !looking_up_->load()) return;
    looking_up_.reset();
    auto frames = std::move(waiting_);
    waiting_ = {};
    waiting_bytes_ = 0;
    if (dropped_)
        log(LogLevel::Debug, kDevice, "[{}] {} frames came while the ELF was looked for and stay undecoded", name_,
            dropped_);
    for (auto& [ts, data] : frames) decode(ts, data);
}

// Returns true at once when no look-up was started. On success it also decodes the queued frames,
// on the caller's thread.
bool DeviceLogCapture::wait_symbol_file(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (looking_up_ && !looking_up_->load()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    poll_symbol_file();
    return true;
}

// Holds the decoder's lock through decoding and publishing, so the table cannot be replaced in the
// middle of a frame. The locks nest as decoder, hub, receiver; code that takes more than one must
// keep that order.
void DeviceLogCapture::decode(std::uint64_t ts, std::span<const std::uint8_t> data) {
    std::lock_guard lk(state_->decoder_mu);
    if (!state_->decoder) return;
    auto f = state_->decoder->decode(data);
    if (!f) {
        std::string text;
        switch (f.error()) {
            case defmt::DecodeError::Rzcobs: text = "rzcobs decode error"; break;
            case defmt::DecodeError::UnexpectedEof: text = "defmt decode error: UnexpectedEof"; break;
            default: text = "defmt decode error: Malformed"; break;
        }
        log(LogLevel::Debug, kDevice, "[{}] defmt decode error: {}", name_, text);
        return;
    }
    LogEntry e{defmt::level_name(f->level), escape_control(f->message), ts};
    // Recorded at Info whatever level the device gave; the device's own level appears in the text.
    log(LogLevel::Info, "device_log", "[{}] [{}] {}", name_, e.level, e.message);
    const std::size_t n = state_->hub.publish(e);
    if (n)
        log(LogLevel::Debug, kDevice, "[{}] Broadcast log entry to {} receiver(s)", name_, n);
    else
        log(LogLevel::Debug, kDevice, "[{}] Stored log entry for replay (no live receivers)", name_);
}

// Swapping under the lock gives each start the token it replaced: if A starts and then B, B
// receives A's token and cancels it. The old task may still finish its current pass, as the token
// is read at the top of its loop.
LogTaskToken begin_device_log_task(DeviceLogState& st) {
    auto token = std::make_shared<std::atomic<bool>>(false);
    LogTaskToken old;
    {
        std::lock_guard lk(st.task_mu);
        old = std::exchange(st.task_cancel, token);
    }
    if (old) old->store(true);
    reset_log_state(st);
    return token;
}

// The strings, state and token are passed by value because the coroutine outlives the call that
// creates it; `stream` is a reference and must stay alive until the task ends. A null token means
// the loop ends only with the stream.
rt::Task<void> run_device_log_stream(std::string name, std::optional<DeviceIdent> info,
                                     std::shared_ptr<DeviceLogState> state, SymbolFileSource source,
                                     LogStream& stream, LogTaskToken token) {
    log(LogLevel::Debug, kDevice, "[{}] Log stream ready", name);
    DeviceLogCapture cap(name, info, std::move(state), std::move(source));
    for (;;) {
        if (token && token->load()) {
            log(LogLevel::Info, kDevice, "[{}] Device log subscription cancelled (restart or disconnect)", name);
            break;
        }
        // The 50 ms limit matters when the device is silent: it bounds how long a cancel, or
        // frames queued for a finished look-up, go unnoticed.
        auto item = co_await stream.next(std::chrono::milliseconds(50));
        cap.poll_symbol_file();
        if (!item) continue;
        // Frames still waiting for a look-up are discarded with the capture, though their raw
        // bytes are in the file if it could be written. The look-up itself runs on and may leave a
        // decoder for the next capture.
        if (item->kind == LogStreamItem::Kind::Closed) {
            log(LogLevel::Info, kDevice, "[{}] Device log ended (disconnected)", name);
            break;
        }
        if (item->kind == LogStreamItem::Kind::Error) {
            log(LogLevel::Debug, kDevice, "[{}] Log recv error: {}", name, item->error);
            // A receive error, such as lagging, loses samples but does not end the subscription.
            continue;
        }
        cap.on_payload(item->payload);
    }
    log(LogLevel::Debug, kDevice, "[{}] Log subscription task ended", name);
}

}  // namespace kova::sdk
