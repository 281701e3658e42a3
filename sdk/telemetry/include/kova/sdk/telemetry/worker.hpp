// The "telemetry-worker" thread: the event channel that feeds it, the disk writer and the
// uploader, and the batch request it sends. Exposed for telemetry_init and for tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kova/sdk/telemetry/queue.hpp"

namespace kova::sdk::telemetry {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace detail {
struct EventChannelState {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<CaptureEvent> queue;
    std::size_t senders = 1;
    bool receiver_alive = true;
    bool receiver_waiting = false;
};
}  // namespace detail

// Unbounded, first-in first-out, many senders and one receiver; closed once every sender is gone.
class EventSender {
public:
    explicit EventSender(std::shared_ptr<detail::EventChannelState> s) : s_(std::move(s)) {}
    EventSender(const EventSender& o);
    EventSender(EventSender&& o) noexcept = default;
    EventSender& operator=(const EventSender&) = delete;
    EventSender& operator=(EventSender&&) = delete;
    ~EventSender();
    // False when the receiver is gone (the event is dropped).
    bool send(CaptureEvent e) const;

private:
    std::shared_ptr<detail::EventChannelState> s_;
};

class EventReceiver {
public:
    explicit EventReceiver(std::shared_ptr<detail::EventChannelState> s) : s_(std::move(s)) {}
    EventReceiver(EventReceiver&&) noexcept = default;
    ~EventReceiver();
    // Moves every queued event into `out`, waiting until `deadline` when none is queued.
    // Gives false once the channel is closed and drained.
    bool receive_until(Clock::time_point deadline, std::deque<CaptureEvent>& out);

private:
    std::shared_ptr<detail::EventChannelState> s_;
};

std::pair<EventSender, EventReceiver> event_channel();

// The worker's constants; tests scale them down and watch the uploader's pauses.
struct WorkerTiming {
    milliseconds upload_interval{2000};
    milliseconds initial_backoff{5000};
    milliseconds max_backoff{600000};
    milliseconds writer_tick{2000};
    milliseconds request_timeout{30000};
    std::uint64_t max_queue_bytes = kMaxQueueBytes;
    // Called before each pause of the uploader: "interval" or "backoff", and its length.
    std::function<void(std::string_view, milliseconds)> on_wait;
    // Stands in for a worker whose event loop cannot be set up.
    bool fail_start = false;
};

struct WorkerInputs {
    std::string api_key;
    std::string host;
    bool upload_disabled = true;
    EventReceiver events;
    QueueDir writer_dir;
    QueueDir uploader_dir;
};

// The thread body: reports whether it started, then runs the disk writer and the uploader until
// the event channel closes.
void run_telemetry_worker(std::promise<bool> started, WorkerInputs in, WorkerTiming timing);

// ---- the analytics batch request ----

// RFC 9562 version 7: milliseconds in the first 48 bits, increasing within one millisecond.
std::string uuid_v7();

struct UtcTime {
    std::int64_t seconds;
    std::uint32_t nanos;
};
// RFC 3339 (separator T, t or space; Z, z or a numeric offset), converted to UTC.
std::optional<UtcTime> parse_rfc3339(std::string_view text);
// YYYY-MM-DDTHH:MM:SS with 3, 6 or 9 fraction digits when not zero, no offset.
std::string format_batch_time(UtcTime t);

// The JSON body of one batch: api_key, historical_migration, batch (one object per record).
// Record timestamps later than `now` plus 1 second are sent as null.
std::string build_batch_body(std::string_view api_key, const std::vector<CaptureEvent>& records, UtcTime now);

// Outcome of a batch request: empty when accepted, else the error text.
struct SendResult {
    bool cancelled = false;
    std::optional<std::string> error;
};
// Error text for a response with this status and body ("" when accepted).
std::optional<std::string> classify_response(long status, std::string_view body);

}  // namespace kova::sdk::telemetry
