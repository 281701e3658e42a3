// The telemetry queue on disk: one gzip file per batch of events, named by the creation time in
// milliseconds, read back and deleted by the uploader. Exposed for the worker and for tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kova::sdk::telemetry {

using std::filesystem::path;

struct CaptureEvent {
    std::string event;
    std::string distinct_id;
    std::string properties;  // compact JSON object text
    std::string timestamp;   // RFC 3339 UTC
    friend bool operator==(const CaptureEvent&, const CaptureEvent&) = default;
};

// Where queue files live. Without a home directory the queue sits under the shared temporary
// directory; `private_root` (<temp>/kova-telemetry) must then be a 0700 directory of our own, else
// nothing is written or read there.
struct QueueDir {
    path dir;
    std::optional<path> private_root;
};

// <home>/.kova/telemetry/<kind>/queue, or <temp>/kova-telemetry/<kind>/queue without a home.
QueueDir queue_dir_for(const std::optional<path>& home, std::string_view kind);

// Errors are texts: the operating system's error, or one of the fixed texts below.
using QueueError = std::string;

// The queue directory's size cap, which is also the largest queue file read.
inline constexpr std::uint64_t kMaxQueueBytes = 10ull * 1024 * 1024;
// The largest payload a queue file may expand to: decompression stops past it and the file counts
// as damaged, so a small file of zeros cannot ask for gigabytes. The writer keeps to both limits.
inline constexpr std::uint64_t kMaxQueuePayloadBytes = kMaxQueueBytes;

// Count, then per record four length-prefixed strings; little-endian u64 lengths.
std::string encode_payload(std::span<const CaptureEvent> events);
std::expected<std::vector<CaptureEvent>, QueueError> decode_payload(std::string_view payload);

// One gzip member: fixed header (mtime 0, XFL 4, OS 255), deflate at level 1, CRC and length.
std::expected<std::string, QueueError> gzip_compress(std::string_view data);
// Fails with "gzip data expands past {max_out} bytes" as soon as the output would pass max_out.
std::expected<std::string, QueueError> gzip_decompress(std::string_view data,
                                                       std::uint64_t max_out = kMaxQueuePayloadBytes);

// Reads, decompresses and decodes a whole queue file.
std::expected<std::vector<CaptureEvent>, QueueError> read_queue_file(const path& file);

// Writes a new queue file holding `events` and gives its path. The file is written under a
// temporary name beside the queue directory and moved in complete, never replacing a file: the
// milliseconds name first, then "_1" to "_99". Events that would make a file past kMaxQueueBytes,
// or a payload past kMaxQueuePayloadBytes, are refused and nothing is written.
std::expected<path, QueueError> write_events_to_queue_file(const QueueDir& q,
                                                           std::span<const CaptureEvent> events);

// Regular files of the queue directory in sending order (component-wise, byte-wise ascending).
// A missing directory gives an empty list.
std::expected<std::vector<path>, QueueError> list_queue_files(const QueueDir& q);

// Deletes whole files, oldest first, until the directory holds no more than `max_bytes`.
std::expected<void, QueueError> enforce_queue_size_limit(const QueueDir& q,
                                                         std::uint64_t max_bytes = kMaxQueueBytes);

// Removes files that a crashed writer left in the staging directory beside the queue, when they
// are older than `max_age`; they would otherwise never be sent, counted or deleted.
void sweep_stale_staging(const QueueDir& q, std::chrono::seconds max_age = std::chrono::hours(1));

// The disk writer's buffer: flushes at 50 events; when flushes keep failing it holds at most 250
// events, then keeps only the newest 50.
class QueueWriter {
public:
    static constexpr std::size_t kBatch = 50;
    static constexpr std::size_t kMaxHeld = 250;

    explicit QueueWriter(QueueDir q) : q_(std::move(q)) {}
    void push(CaptureEvent e);
    void flush();
    std::size_t held() const noexcept { return buf_.size(); }

private:
    QueueDir q_;
    std::vector<CaptureEvent> buf_;
};

}  // namespace kova::sdk::telemetry
