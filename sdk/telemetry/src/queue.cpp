/*
 * Keeps batches of captured events on disk until they are uploaded, each batch as one gzip file
 * named after the millisecond it was written. On the way in, events gather in a buffer, are
 * encoded to a length-prefixed payload, compressed, written in a staging directory and then moved
 * into the queue. On the way out a file is read, inflated and decoded under size limits. Other
 * functions list the queue by name, delete from its front when it grows too big, and clear
 * leftovers from staging. Failures come back as error text.
 */
#include "kova/sdk/telemetry/queue.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "kova/core/utf8.hpp"
#include "kova/sdk/log.hpp"
#include "kova/sdk/os.hpp"

namespace kova::sdk::telemetry {

namespace {

constexpr std::string_view kQueueTarget = "kova_sdk::telemetry::queue";
constexpr std::string_view kStoreTarget = "kova_sdk::telemetry::store";

// Lowest byte first whatever the host's byte order, so 258 becomes 02 01 and six zero bytes.
// decode_payload reads the same order back.
void put_u64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::string errno_text(int err) { return os_error_text(err); }

std::int64_t now_millis() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    // A clock set before 1970 gives 0, so file names built from this never start with a minus
    // sign.
    return ms < 0 ? 0 : ms;
}

// The shared fallback root must be our own directory, closed to everyone else, so nobody can read
// our events or plant files and links in it.
std::expected<void, QueueError> check_private_root(const path& root, bool create) {
    // EEXIST is accepted here because the checks below judge whatever already has that name.
    if (create && ::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno_text(errno));
    struct stat st {};
    // lstat does not follow a symbolic link, so a link planted under this name fails the directory
    // test instead of leading elsewhere.
    if (::lstat(root.c_str(), &st) != 0) return std::unexpected(errno_text(errno));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(root.string() + " is not a directory");
    if (st.st_uid != ::geteuid()) return std::unexpected(root.string() + " is owned by another user");
    // The mask 077 covers every group and other permission bit: 0755 leaves 055 and is tightened
    // to 0700, while 0700 leaves 0 and needs no chmod.
    if ((st.st_mode & 077) != 0 && ::chmod(root.c_str(), 0700) != 0) return std::unexpected(errno_text(errno));
    return {};
}

std::expected<void, QueueError> create_dirs(const path& p) {
    std::error_code ec;
    std::filesystem::create_directories(p, ec);
    if (ec) return std::unexpected(errno_text(ec.value()));
    return {};
}

// write may accept only part of the data, so the loop drops what was taken and goes on with the
// rest. After false, errno still belongs to the failed write and the caller may read it.
bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// A sibling of the queue directory: for ".../sdk/queue" this is ".../sdk/incoming". Sharing the
// parent lets a finished file be moved across rather than copied.
path staging_dir(const QueueDir& q) { return q.dir.parent_path() / "incoming"; }

}  // namespace

// The second member is set only for the shared temporary location. Its presence makes the
// functions below check ownership and permissions before they touch the queue; a queue under home
// skips that check.
QueueDir queue_dir_for(const std::optional<path>& home, std::string_view kind) {
    if (home) return {*home / ".kova" / "telemetry" / std::string(kind) / "queue", std::nullopt};
    std::error_code ec;
    path temp = std::filesystem::temp_directory_path(ec);
    if (ec) temp = "/tmp";
    path root = temp / "kova-telemetry";
    return {root / std::string(kind) / "queue", root};
}

// Layout: the record count, then for each record four strings, each behind its own 8-byte length.
// The reserve follows from this: 8 bytes for the count and 4 x 8 = 32 for the lengths of one
// record, plus the text.
std::string encode_payload(std::span<const CaptureEvent> events) {
    std::size_t size = 8;
    for (const auto& e : events)
        size += 32 + e.event.size() + e.distinct_id.size() + e.properties.size() + e.timestamp.size();
    std::string out;
    out.reserve(size);
    put_u64(out, events.size());
    for (const auto& e : events) {
        for (const std::string* s : {&e.event, &e.distinct_id, &e.properties, &e.timestamp}) {
            put_u64(out, s->size());
            out += *s;
        }
    }
    return out;
}

// Mirrors encode_payload and must read the four strings in the same order. One bad record rejects
// the whole payload; records decoded before it are not returned.
std::expected<std::vector<CaptureEvent>, QueueError> decode_payload(std::string_view p) {
    std::size_t at = 0;
    auto u64 = [&](std::uint64_t& v) {
        // The subtraction cannot wrap, because the offset only moves forward after a check that
        // the bytes exist.
        if (p.size() - at < 8) return false;
        v = 0;
        for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[at + static_cast<std::size_t>(i)]);
        at += 8;
        return true;
    };
    auto str = [&](std::string& s) {
        std::uint64_t len = 0;
        // The length is compared with what remains instead of being added to the offset, as a huge
        // length from a damaged file could overflow the sum.
        if (!u64(len) || len > p.size() - at) return false;
        auto bytes = p.substr(at, static_cast<std::size_t>(len));
        if (!core::valid_utf8(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())) return false;
        s.assign(bytes);
        at += static_cast<std::size_t>(len);
        return true;
    };
    std::uint64_t count = 0;
    if (!u64(count)) return std::unexpected(QueueError("queue file payload ends before its record count"));
    std::vector<CaptureEvent> out;  // the count is not trusted for reserving
    for (std::uint64_t i = 0; i < count; ++i) {
        CaptureEvent e;
        if (!str(e.event) || !str(e.distinct_id) || !str(e.properties) || !str(e.timestamp))
            return std::unexpected(QueueError("queue file record " + std::to_string(i) + " is incomplete or not UTF-8"));
        out.push_back(std::move(e));
    }
    return out;
}

// Builds the gzip wrapper by hand around a raw deflate stream (negative window bits): header,
// compressed data, then checksum and length.
std::expected<std::string, QueueError> gzip_compress(std::string_view data) {
    z_stream zs{};
    if (deflateInit2(&zs, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return std::unexpected(QueueError("deflate initialisation failed"));
    std::string out = {'\x1f', '\x8b', '\x08', '\x00', '\x00', '\x00', '\x00', '\x00', '\x04', '\xff'};
    // The first 10 bytes are the header. deflateBound leaves room for the worst case, so a single
    // deflate call with Z_FINISH can complete and any result but Z_STREAM_END is a failure.
    out.resize(10 + deflateBound(&zs, static_cast<uLong>(data.size())));
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + 10);
    zs.avail_out = static_cast<uInt>(out.size() - 10);
    int rc = deflate(&zs, Z_FINISH);
    const std::size_t produced = 10 + zs.total_out;
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) return std::unexpected(QueueError("deflate failed"));
    out.resize(produced);
    // The gzip trailer holds the CRC-32 of the uncompressed data and then its length modulo 2^32,
    // both lowest byte first.
    put_u32(out, static_cast<std::uint32_t>(
                     crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()))));
    put_u32(out, static_cast<std::uint32_t>(data.size() & 0xFFFFFFFFu));
    return out;
}

std::expected<std::string, QueueError> gzip_decompress(std::string_view data, std::uint64_t max_out) {
    z_stream zs{};
    // Adding 16 to the window bits makes zlib expect a gzip wrapper and verify its trailer, so
    // damage shows up as an inflate error.
    if (inflateInit2(&zs, 16 + 15) != Z_OK) return std::unexpected(QueueError("inflate initialisation failed"));
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    std::string out;
    char buf[32768];
    int rc = Z_OK;
    // Runs while inflate makes progress. Input that is cut short ends in Z_BUF_ERROR instead of
    // Z_STREAM_END and is reported below as incomplete.
    while (rc == Z_OK) {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        const std::size_t got = sizeof buf - zs.avail_out;
        // Tested before appending, so the output never exceeds the limit and the subtraction
        // cannot wrap. With a limit of 100000 and 98304 bytes held, a further chunk of 2000 is
        // refused because only 1696 fit.
        if (got > max_out - out.size()) {
            inflateEnd(&zs);
            return std::unexpected(QueueError("gzip data expands past " + std::to_string(max_out) + " bytes"));
        }
        out.append(buf, got);
        if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
    }
    std::string msg = zs.msg ? zs.msg : "";
    inflateEnd(&zs);
    if (rc != Z_STREAM_END)
        return std::unexpected(QueueError(msg.empty() ? "gzip data is incomplete" : "gzip data is damaged: " + msg));
    return out;
}

std::expected<std::vector<CaptureEvent>, QueueError> read_queue_file(const path& file) {
    // No queue holds more than kMaxQueueBytes, so no file of it does.
    auto raw = read_regular_file(file, kMaxQueueBytes);
    if (!raw) return std::unexpected(QueueError(read_error_text(raw.error())));
    auto payload = gzip_decompress(*raw);
    if (!payload) return std::unexpected(payload.error());
    return decode_payload(*payload);
}

// Checks both limits before touching the disk, then writes a staging file and moves it into the
// queue. On failure after the staging file is opened, that file is unlinked and the queue gains
// nothing. The result is the final path.
std::expected<path, QueueError> write_events_to_queue_file(const QueueDir& q, std::span<const CaptureEvent> events) {
    // The reader's limits hold for what is written, or the file would be sent nowhere ever.
    const std::string payload = encode_payload(events);
    if (payload.size() > kMaxQueuePayloadBytes)
        return std::unexpected(QueueError("events of " + std::to_string(payload.size()) + " bytes exceed the limit of " +
                                          std::to_string(kMaxQueuePayloadBytes) + " bytes of a queue file"));
    auto gz = gzip_compress(payload);
    if (!gz) return std::unexpected(gz.error());
    if (gz->size() > kMaxQueueBytes)
        return std::unexpected(QueueError("a queue file of " + std::to_string(gz->size()) + " bytes would exceed the limit of " +
                                          std::to_string(kMaxQueueBytes) + " bytes"));

    if (q.private_root) {
        if (auto ok = check_private_root(*q.private_root, true); !ok) return std::unexpected(ok.error());
    }
    if (auto ok = create_dirs(q.dir); !ok) return std::unexpected(ok.error());
    // Written beside the queue directory, so the uploader never meets a half-written file.
    const path staging = staging_dir(q);
    if (auto ok = create_dirs(staging); !ok) return std::unexpected(ok.error());

    const std::string millis = std::to_string(now_millis());
    // Shared by all threads of the process. Together with the process id it keeps staging names
    // apart when several writers hit the same millisecond, and O_EXCL refuses a name that still
    // exists.
    static std::atomic<std::uint64_t> seq{0};
    const path tmp = staging / (millis + "." + std::to_string(::getpid()) + "." + std::to_string(seq++));
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(errno_text(errno));
    if (!write_all(fd, *gz)) {
        // Saved first, since close and unlink may overwrite errno.
        int err = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        return std::unexpected(errno_text(err));
    }
    // close can report a write error that was delayed until now, so the file counts as written
    // only after it succeeds.
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(errno_text(err));
    }
    // Tries the bare millisecond, then "_1" up to "_99", without replacing an existing file. Any
    // failed move, not just a taken name, goes on to the next suffix.
    for (int suffix = 0; suffix <= 99; ++suffix) {
        path target = q.dir / (suffix == 0 ? millis : millis + "_" + std::to_string(suffix));
        if (move_no_replace(tmp, target) == 0) return target;
    }
    ::unlink(tmp.c_str());
    return std::unexpected(QueueError("failed to create unique queue file"));
}

// A missing queue or a fallback root that fails its check reads as an empty list. An error is
// returned when the directory exists but cannot be opened.
std::expected<std::vector<path>, QueueError> list_queue_files(const QueueDir& q) {
    if (q.private_root && !check_private_root(*q.private_root, false)) return std::vector<path>{};
    std::error_code ec;
    if (!std::filesystem::exists(q.dir, ec) || ec) return std::vector<path>{};
    std::filesystem::directory_iterator it(q.dir, ec);
    if (ec) return std::unexpected(errno_text(ec.value()));
    std::vector<path> out;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) return std::unexpected(errno_text(ec.value()));
        std::error_code fec;
        // An entry that vanished since the directory was read sets the error code and is skipped.
        if (it->is_regular_file(fec) && !fec) out.push_back(it->path());
    }
    // Names start with the millisecond, so for equal digit counts text order puts older files
    // first. The size limit and the uploader both rely on this.
    std::stable_sort(out.begin(), out.end());
    return out;
}

// Deletes from the oldest end until enough bytes are gone. With a limit of 100 and files of 60, 30
// and 40 the excess is 30, so removing the first is enough and 70 remain. A file that cannot be
// removed is passed over and newer ones make up the difference.
std::expected<void, QueueError> enforce_queue_size_limit(const QueueDir& q, std::uint64_t max_bytes) {
    auto files = list_queue_files(q);
    if (!files) return std::unexpected(files.error());
    auto size_of = [](const path& p) -> std::optional<std::uint64_t> {
        std::error_code ec;
        auto s = std::filesystem::file_size(p, ec);
        if (ec) return std::nullopt;
        return s;
    };
    std::uint64_t total = 0;
    for (const auto& p : *files) total += size_of(p).value_or(0);
    if (total <= max_bytes) return {};
    const std::uint64_t excess = total - max_bytes;
    std::uint64_t removed = 0;
    for (const auto& p : *files) {
        if (removed >= excess) break;
        auto s = size_of(p);
        if (!s) continue;
        if (::unlink(p.c_str()) != 0) {
            log(LogLevel::Debug, kStoreTarget, "Telemetry: failed to remove queue file {}: {}", p.string(),
                errno_text(errno));
            continue;
        }
        removed += *s;
    }
    return {};
}

// Clears staging files that a writer left behind when it stopped before the move. max_age must be
// well above the time one write takes, or a file still being written by another process could be
// removed.
void sweep_stale_staging(const QueueDir& q, std::chrono::seconds max_age) {
    if (q.private_root && !check_private_root(*q.private_root, false)) return;
    std::error_code ec;
    const auto now = std::filesystem::file_time_type::clock::now();
    for (std::filesystem::directory_iterator it(staging_dir(q), ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code fec;
        if (!it->is_regular_file(fec) || fec) continue;
        const auto written = it->last_write_time(fec);
        if (!fec && now - written > max_age) std::filesystem::remove(it->path(), fec);
    }
}

void QueueWriter::push(CaptureEvent e) {
    if (buf_.empty()) buf_.reserve(kBatch);
    buf_.push_back(std::move(e));
    if (buf_.size() >= kBatch) flush();
}

// The buffer is emptied only after a successful write, so failed events stay and go out with a
// later flush. While a full batch is held, each further push tries again.
void QueueWriter::flush() {
    if (buf_.empty()) return;
    auto r = write_events_to_queue_file(q_, buf_);
    if (r) {
        buf_.clear();
        return;
    }
    log(LogLevel::Debug, kQueueTarget, "Telemetry: failed to write events to disk: {}", r.error());
    // Bounds memory when the disk keeps failing: the oldest events go and the newest kBatch stay.
    // This needs kMaxHeld to be no smaller than kBatch, or the erase range would start before the
    // buffer.
    if (buf_.size() > kMaxHeld) buf_.erase(buf_.begin(), buf_.end() - static_cast<std::ptrdiff_t>(kBatch));
}

}  // namespace kova::sdk::telemetry
