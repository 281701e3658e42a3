/*
 * Runs the background thread that stores incoming events and uploads stored ones. Events pass
 * through a mutex-guarded channel into a writer that puts them in queue files; in the same thread
 * the uploader reads those files oldest first, builds a JSON batch from each and posts it with
 * libcurl. Both jobs share the thread by having every wait of the uploader serve the writer. The
 * worker ends when the last sender is gone and the writer has made its final flush, which also
 * cancels a request in flight.
 */
#include "kova/sdk/telemetry/worker.hpp"

#include <curl/curl.h>
#include <pthread.h>

#include <array>
#include <ctime>
#include <random>

#include <nlohmann/json.hpp>

#include "kova/core/utf8.hpp"
#include "kova/sdk/log.hpp"
#include "kova/sdk/storage.hpp"
#include "kova/sdk/telemetry.hpp"

namespace kova::sdk::telemetry {

namespace {
constexpr std::string_view kUploadTarget = "kova_sdk::telemetry::queue";
constexpr std::string_view kLibName = "kova-sdk";
}  // namespace

// ---- channel ----

std::pair<EventSender, EventReceiver> event_channel() {
    // Both ends share the state, so it outlives whichever end is destroyed first.
    auto s = std::make_shared<detail::EventChannelState>();
    return {EventSender(s), EventReceiver(s)};
}

// Each copy counts as a sender of its own; the channel closes when the count falls to zero.
EventSender::EventSender(const EventSender& o) : s_(o.s_) {
    if (s_) {
        std::lock_guard lk(s_->mu);
        ++s_->senders;
    }
}

EventSender::~EventSender() {
    if (!s_) return;
    std::lock_guard lk(s_->mu);
    // Wakes a waiting receiver so that it sees the closed channel at once instead of at its
    // deadline.
    if (--s_->senders == 0) s_->cv.notify_all();
}

// False means the receiver is gone and the event is dropped. The queue has no bound here, so
// sending does not wait for space.
bool EventSender::send(CaptureEvent e) const {
    std::unique_lock lk(s_->mu);
    if (!s_->receiver_alive) return false;
    s_->queue.push_back(std::move(e));
    // Read under the lock, this avoids a needless notify. No wake-up is lost, because the receiver
    // tests the queue under the same lock before it waits.
    const bool wake = s_->receiver_waiting;
    // Unlocking first spares the woken receiver from blocking on the mutex straight away.
    lk.unlock();
    if (wake) s_->cv.notify_one();
    return true;
}

EventReceiver::~EventReceiver() {
    if (!s_) return;
    std::lock_guard lk(s_->mu);
    s_->receiver_alive = false;
    s_->queue.clear();
}

// Returns false only when the queue is empty and no sender is left, so events sent before the
// close are still delivered. A timeout returns true with nothing added.
bool EventReceiver::receive_until(Clock::time_point deadline, std::deque<CaptureEvent>& out) {
    std::unique_lock lk(s_->mu);
    // The loop absorbs spurious wake-ups. A deadline already in the past turns the call into a
    // poll that does not block.
    while (s_->queue.empty() && s_->senders > 0 && Clock::now() < deadline) {
        s_->receiver_waiting = true;
        s_->cv.wait_until(lk, deadline);
        s_->receiver_waiting = false;
    }
    if (s_->queue.empty()) return s_->senders > 0;
    if (out.empty()) {
        // Takes the whole queue in one step, which keeps the time under the lock short; the order
        // is the same as in the branch below.
        out.swap(s_->queue);
    } else {
        for (auto& e : s_->queue) out.push_back(std::move(e));
        s_->queue.clear();
    }
    return true;
}

// ---- batch request ----

std::string uuid_v7() {
    thread_local std::mt19937_64 rng{[] {
        std::random_device rd;
        std::seed_seq seq{rd(), rd(), rd(), rd()};
        return std::mt19937_64(seq);
    }()};
    // 12-bit counter after the timestamp keeps values increasing within one millisecond.
    thread_local std::uint64_t last_ms = 0;
    thread_local std::uint32_t counter = 0;
    auto ms = static_cast<std::uint64_t>(std::chrono::duration_cast<milliseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
    // Also covers a clock that was set back: the last used time is kept and the counter goes on.
    // If it passes 0xFFF, the next millisecond is borrowed, so 1000 with counter 0xFFF is followed
    // by 1001 with a new start.
    if (ms <= last_ms) {
        ms = last_ms;
        if (++counter > 0xFFF) {
            ++ms;
            counter = static_cast<std::uint32_t>(rng() & 0x7FF);
        }
    } else {
        // Starts in the lower half of the 12-bit range, which leaves at least 2048 further values
        // for the same millisecond.
        counter = static_cast<std::uint32_t>(rng() & 0x7FF);
    }
    last_ms = ms;
    // 48 bits of time, then the version digit 7, then the 12-bit counter.
    const std::uint64_t hi = (ms << 16) | 0x7000u | counter;
    // Clears the top two bits of the random part and sets them to binary 10, the UUID variant.
    const std::uint64_t lo = (rng() & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08llx-%04llx-%04llx-%04llx-%012llx", static_cast<unsigned long long>(hi >> 32),
                  static_cast<unsigned long long>((hi >> 16) & 0xFFFF), static_cast<unsigned long long>(hi & 0xFFFF),
                  static_cast<unsigned long long>(lo >> 48), static_cast<unsigned long long>(lo & 0xFFFFFFFFFFFFull));
    return std::string(buf, 36);
}

namespace {

// Days since 1970-01-01. The year is counted from March, so a leap day falls at its end and the
// month lengths follow one formula. For 1970-01-01 the year becomes 1969: era 4, year of era 369,
// day of year 306 and day of era 135080, so 4 * 146097 + 135080 - 719468 = 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    // Rounds down for negative years too; January of year 0 is counted as year -1 and belongs to
    // era -1.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // The -3 is added to an unsigned month and wraps round to the right value, so March gives 0;
    // January and February give 10 and 11.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

// Reads the text strictly from left to right and returns the moment in UTC, or nothing if any part
// is malformed, out of range or followed by extra text. "2024-05-01T02:00:00+02:00" gives midnight
// UTC of that day.
std::optional<UtcTime> parse_rfc3339(std::string_view s) {
    std::size_t i = 0;
    auto digits = [&](std::size_t n, int& v) {
        // Fails without moving the position, and its length test cannot wrap because the position
        // never passes the end.
        if (s.size() - i < n) return false;
        v = 0;
        for (std::size_t k = 0; k < n; ++k) {
            char c = s[i + k];
            if (c < '0' || c > '9') return false;
            v = v * 10 + (c - '0');
        }
        i += n;
        return true;
    };
    auto lit = [&](char c) {
        if (i < s.size() && s[i] == c) {
            ++i;
            return true;
        }
        return false;
    };
    int y, mo, d, h, mi, se;
    if (!digits(4, y) || !lit('-') || !digits(2, mo) || !lit('-') || !digits(2, d)) return std::nullopt;
    if (!(lit('T') || lit('t') || lit(' '))) return std::nullopt;
    if (!digits(2, h) || !lit(':') || !digits(2, mi) || !lit(':') || !digits(2, se)) return std::nullopt;
    std::uint32_t nanos = 0;
    if (lit('.')) {
        std::size_t n = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            // Digits after the ninth are read but dropped, which also keeps the value within 32
            // bits.
            if (n < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(s[i] - '0');
            ++n;
            ++i;
        }
        if (n == 0) return std::nullopt;
        // Scales short fractions up to nanoseconds: ".5" is 5 with one digit and becomes 500000000
        // after eight steps.
        for (std::size_t k = n; k < 9; ++k) nanos *= 10;
    }
    int offset = 0;
    if (lit('Z') || lit('z')) {
    } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        const int sign = s[i] == '-' ? -1 : 1;
        ++i;
        int oh, om;
        if (!digits(2, oh) || !lit(':') || !digits(2, om) || oh > 23 || om > 59) return std::nullopt;
        // Seconds ahead of UTC, subtracted below to get back to UTC.
        offset = sign * (oh * 3600 + om * 60);
    } else {
        return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
    static constexpr std::array<int, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (mo < 1 || mo > 12 || d < 1) return std::nullopt;
    if (d > kDays[static_cast<std::size_t>(mo - 1)] + (mo == 2 && leap(y) ? 1 : 0)) return std::nullopt;
    if (h > 23 || mi > 59 || se > 60) return std::nullopt;
    if (se == 60) {  // a leap second reads as the last second's overflow
        se = 59;
        nanos += 1000000000u;
    }
    std::int64_t secs = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 +
                        mi * 60 + se - offset;
    // Carries the leap second's overflow: "23:59:60.25" has become second 59 with 1250000000
    // nanoseconds and ends as 0.25 seconds into the next day.
    if (nanos >= 1000000000u) {
        secs += 1;
        nanos -= 1000000000u;
    }
    return UtcTime{secs, nanos};
}

std::string format_batch_time(UtcTime t) {
    // The SDK's own timestamp form without its "+00:00".
    std::string out = format_timestamp(t.seconds, t.nanos);
    out.resize(out.size() - 6);
    return out;
}

// Builds one request body from the records of one queue file. dump throws on text that is not
// UTF-8, which send catches and reports as an error.
std::string build_batch_body(std::string_view api_key, const std::vector<CaptureEvent>& records, UtcTime now) {
    using nlohmann::json;
    const std::string key = json(std::string(api_key)).dump();
    std::string out = "{\"api_key\":" + key + ",\"historical_migration\":false,\"batch\":[";
    bool first = true;
    for (const auto& r : records) {
        // Parses without exceptions. Text that is not a JSON object, including the empty text of a
        // failed capture, becomes an empty object and the event is still sent.
        json props = json::parse(r.properties, nullptr, false);
        if (!props.is_object()) props = json::object();
        // Values already in the event are kept; the library fields fill gaps only.
        if (!props.contains("$lib")) props["$lib"] = kLibName;
        if (!props.contains("$lib_version")) props["$lib_version"] = kSdkVersion;
        // The three numbers are added as a group, decided by the major one, so they are not mixed
        // with a version the event brings itself.
        if (!props.contains("$lib_version__major")) {
            props["$lib_version__major"] = 2026;
            props["$lib_version__minor"] = 7;
            props["$lib_version__patch"] = 2;
        }
        std::string ts = "null";
        // Allows an event to be up to one second ahead of the clock. At 100.5 seconds a stamp of
        // 101.5 passes, while anything later, like a stamp that cannot be parsed, is sent as null.
        if (auto t = parse_rfc3339(r.timestamp);
            t && (t->seconds < now.seconds + 1 || (t->seconds == now.seconds + 1 && t->nanos <= now.nanos))) {
            ts = "\"" + format_batch_time(*t) + "\"";
        }
        if (!first) out += ',';
        first = false;
        out += "{\"api_key\":" + key + ",\"uuid\":\"" + uuid_v7() + "\",\"event\":" + json(r.event).dump() +
               ",\"$distinct_id\":" + json(r.distinct_id).dump() + ",\"properties\":" + props.dump() +
               ",\"timestamp\":" + ts + "}";
    }
    out += "]}";
    return out;
}

// Nothing means success and lets upload delete the file. The uploader treats all error texts
// alike: the file stays and the backoff starts. A redirect status such as 302 falls through to the
// last line and is an error too.
std::optional<std::string> classify_response(long status, std::string_view body) {
    const std::string b(body);
    if (status >= 200 && status <= 299) return std::nullopt;
    if (status == 400 || status == 413) return "Bad Request: " + b;
    if (status == 429) return std::string("Rate limited");
    if (status >= 500 && status <= 599) return "Server Error (HTTP " + std::to_string(status) + "): " + b;
    return "Connection Error: Unexpected HTTP status " + std::to_string(status) + ": " + b;
}

namespace {

// Replaces each invalid piece with U+FFFD so that the server's reply can be logged. Valid text is
// returned unchanged.
std::string lossy_utf8(std::string_view in) {
    auto p = reinterpret_cast<const std::uint8_t*>(in.data());
    if (core::valid_utf8(p, in.size())) return std::string(in);
    std::string out;
    for (std::size_t i = 0; i < in.size();) {
        std::size_t bad = 0;
        // A length of zero marks an invalid piece, and the skip length must then be at least 1 or
        // the loop would not advance.
        std::size_t n = core::utf8_sequence(p, in.size(), i, bad);
        if (n) {
            out.append(in.data() + i, n);
            i += n;
        } else {
            out += "\xEF\xBF\xBD";
            i += bad;
        }
    }
    return out;
}

size_t collect_body(char* data, size_t size, size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    // libcurl aborts the transfer if the callback reports fewer bytes than it was given.
    return size * n;
}

// The uploader and the disk writer share the worker thread: whenever the uploader waits (a pause
// or an HTTP exchange) the writer takes its events and ticks.
class Worker {
public:
    // writer_ is built from in_, so in_ must stay declared before it. The first tick is due at
    // once.
    Worker(WorkerInputs in, WorkerTiming t)
        : in_(std::move(in)), t_(std::move(t)), writer_(in_.writer_dir), next_tick_(Clock::now()) {}

    void run() {
        upload();
        // upload can return early, with no host for example, and the writer must still be served.
        // The day-long deadline is just a slice; the loop ends when the channel closes.
        while (pump_until(Clock::now() + std::chrono::hours(24))) {
        }
    }

private:
    // Serves the writer until `deadline`; false once the writer has ended.
    bool pump_until(Clock::time_point deadline) {
        for (;;) {
            if (writer_done_) return false;
            const auto now = Clock::now();
            if (now >= next_tick_) {
                writer_.flush();
                // Advances from the planned time, not from now, so after a stall the missed ticks
                // run one after another; with an empty buffer they cost nothing. The tick must be
                // positive or this branch would repeat forever.
                next_tick_ += t_.writer_tick;
                continue;
            }
            // Sleeps until the nearer of the caller's deadline and the next flush, or until events
            // arrive.
            const bool open = in_.events.receive_until(std::min(deadline, next_tick_), inbox_);
            while (!inbox_.empty()) {
                writer_.push(std::move(inbox_.front()));
                inbox_.pop_front();
            }
            // All senders are gone and the queue is drained, so the last partial batch is written
            // and the writer is closed for good.
            if (!open) {
                writer_.flush();
                writer_done_ = true;
                return false;
            }
            // Comes after the receive, so even a deadline of now takes the waiting events once. A
            // tick that has fallen due is run before returning.
            if (Clock::now() >= deadline && Clock::now() < next_tick_) return true;
        }
    }

    bool pause(std::string_view what, milliseconds d) {
        if (t_.on_wait) t_.on_wait(what, d);
        return pump_until(Clock::now() + d);
    }

    void cap() {
        // Leftover staging files lie outside the queue directory and are not counted by the size
        // limit, so they are swept separately.
        sweep_stale_staging(in_.uploader_dir);
        if (auto r = enforce_queue_size_limit(in_.uploader_dir, t_.max_queue_bytes); !r)
            log(LogLevel::Debug, kUploadTarget, "Telemetry: failed to enforce size limit: {}", r.error());
    }

    // Each round waits, trims the queue and sends the files in order. It returns when the writer
    // has ended or when no client can be set up; run then carries on with the writer alone.
    void upload() {
        // Files still pile up without an upload, so the size limit is enforced at every interval
        // all the same.
        if (in_.upload_disabled) {
            while (pause("interval", t_.upload_interval)) cap();
            return;
        }
        std::string host = in_.host;
        while (!host.empty() && host.back() == '/') host.pop_back();
        if (host.empty()) {
            log(LogLevel::Warn, kUploadTarget,
                "Telemetry: failed to build PostHog client: no analytics address is configured, disabling upload");
            return;
        }
        url_ = host + "/batch/";
        multi_ = curl_multi_init();
        if (!multi_) {
            log(LogLevel::Warn, kUploadTarget,
                "Telemetry: failed to build PostHog client: cannot create an HTTP client, disabling upload");
            return;
        }
        milliseconds backoff = t_.initial_backoff;
        bool resume_now = false;
        for (;;) {
            if (resume_now) {
                resume_now = false;
            } else if (!pause("interval", t_.upload_interval)) {
                break;
            }
            cap();
            auto files = list_queue_files(in_.uploader_dir);
            // Starts over with the normal pause, so a directory that stays unreadable does not
            // make the loop spin.
            if (!files) continue;
            if (files->empty()) {
                backoff = t_.initial_backoff;
                continue;
            }
            bool clean = true;
            bool cancelled = false;
            for (const auto& f : *files) {
                auto records = read_queue_file(f);
                if (!records) {
                    log(LogLevel::Debug, kUploadTarget, "Telemetry: failed to read queue file {}: {}", f.string(),
                        records.error());
                    std::error_code ec;
                    // A file that cannot be read or decoded is discarded, or it would be met again
                    // on every round.
                    std::filesystem::remove(f, ec);
                    continue;
                }
                auto r = send(*records);
                if (r.cancelled) {
                    // The file is kept, so a later process can send it.
                    cancelled = true;
                    break;
                }
                if (!r.error) {
                    std::error_code ec;
                    // Removed only after the server has accepted the batch; until then the file is
                    // the only copy.
                    std::filesystem::remove(f, ec);
                    continue;
                }
                log(LogLevel::Debug, kUploadTarget, "Telemetry: failed to send batch: {}", *r.error);
                // The first failure ends the round and leaves this file and the newer ones in
                // place, so order is kept and a failing server is not sent the rest.
                clean = false;
                break;
            }
            if (cancelled) break;
            if (clean) {
                backoff = t_.initial_backoff;
                continue;
            }
            // The wait doubles after each failure up to the maximum: starting at 1 second with a
            // maximum of 5 it runs 1, 2, 4, 5. The next round then skips the normal interval. A
            // round without a failure resets the wait.
            if (!pause("backoff", backoff)) break;
            backoff = std::min(backoff * 2, t_.max_backoff);
            resume_now = true;
        }
        curl_multi_cleanup(multi_);
        multi_ = nullptr;
    }

    // Posts one batch and blocks until it has finished or the writer has ended. With neither
    // cancelled nor error set, the batch was accepted. Events that arrive meanwhile are still
    // stored.
    SendResult send(const std::vector<CaptureEvent>& records) {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        std::string body;
        try {
            body = build_batch_body(in_.api_key, records, UtcTime{ts.tv_sec, static_cast<std::uint32_t>(ts.tv_nsec)});
        } catch (const std::exception& e) {
            return {false, std::string("Serialization Error: ") + e.what()};
        }
        CURL* h = curl_easy_init();
        if (!h) return {false, std::string("Connection Error: cannot create an HTTP request")};
        std::string response;
        char errbuf[CURL_ERROR_SIZE] = {};
        curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
        // A header name without a value removes the header libcurl would add, so a large body is
        // not held back waiting for a 100 reply.
        headers = curl_slist_append(headers, "Expect:");
        curl_easy_setopt(h, CURLOPT_URL, url_.c_str());
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        // Keeps libcurl from using signals for timeouts, which would disturb the other threads of
        // the host process.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        // libcurl does not copy this data, so body must stay alive and unchanged until the handle
        // is removed.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(t_.request_timeout.count()));
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect_body);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &response);
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
        curl_multi_add_handle(multi_, h);
        SendResult result;
        bool done = false;
        CURLcode code = CURLE_OK;
        // Each turn advances the transfer, looks for its completion, waits up to 10 ms for network
        // activity and then serves the writer.
        while (!done) {
            int running = 0;
            curl_multi_perform(multi_, &running);
            int left = 0;
            while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
                if (m->msg == CURLMSG_DONE && m->easy_handle == h) {
                    code = m->data.result;
                    done = true;
                }
            }
            if (done) break;
            curl_multi_poll(multi_, nullptr, 0, 10, nullptr);
            // Let the writer take events while the request is in flight; an ended writer cancels it.
            if (!pump_until(Clock::now())) {
                result.cancelled = true;
                break;
            }
        }
        if (!result.cancelled) {
            if (code != CURLE_OK) {
                // The error buffer holds the more detailed text when libcurl filled it; otherwise
                // the general text for the code is used.
                result.error = std::string("Connection Error: ") + (errbuf[0] ? errbuf : curl_easy_strerror(code));
            } else {
                long status = 0;
                curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
                result.error = classify_response(status, lossy_utf8(response));
            }
        }
        // The order matters: the handle leaves the multi handle before it is cleaned up, and the
        // header list is freed last because the request refers to it. A cancelled transfer takes
        // the same path.
        curl_multi_remove_handle(multi_, h);
        curl_easy_cleanup(h);
        curl_slist_free_all(headers);
        return result;
    }

    WorkerInputs in_;
    WorkerTiming t_;
    QueueWriter writer_;
    Clock::time_point next_tick_;
    std::deque<CaptureEvent> inbox_;
    // Once set it stays set, so every later wait returns false at once and the loops above unwind.
    bool writer_done_ = false;
    CURLM* multi_ = nullptr;
    std::string url_;
};

}  // namespace

// Body of the detached thread. The promise is fulfilled on both paths, because create_state waits
// for it before deciding whether to keep its sender.
void run_telemetry_worker(std::promise<bool> started, WorkerInputs in, WorkerTiming timing) {
    // Linux limits thread names to 15 characters, and this one uses all of them; a longer name
    // would be refused.
    pthread_setname_np(pthread_self(), "telemetry-worke");
    if (timing.fail_start) {
        log(LogLevel::Warn, kUploadTarget, "Telemetry: failed to create worker event loop: {}",
            "start refused by the test settings");
        started.set_value(false);
        return;
    }
    Worker w(std::move(in), std::move(timing));
    // Reported only after the worker is built, so a positive answer means the channel has a
    // receiver.
    started.set_value(true);
    // An escaping exception would end the whole process; telemetry must only stop.
    try {
        w.run();
    } catch (const std::exception& e) {
        log(LogLevel::Warn, kUploadTarget, "Telemetry: worker stopped: {}", std::string(e.what()));
    }
}

}  // namespace kova::sdk::telemetry
