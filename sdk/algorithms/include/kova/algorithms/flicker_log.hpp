// Log lines about a state that comes and goes, per key (a coil losing its signal, a coil missing
// from many frames, a zones stream going stale): the first time a key goes, its line; while it
// keeps coming and going, at most one summary line per interval with the number of times it went
// since the last line. A coil that flickers at the frame rate cannot fill the log, and one that
// goes once is still told. When the log ends with its owner (a subscription, a calibration), what
// is still counted gets its summary line then: the lines account for every time a key went.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "kova/algorithms/clock.hpp"

namespace kova::algorithms {

class FlickerLog {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Clock = MonotonicClock;
    static constexpr std::chrono::seconds kInterval{5};

    struct Summary {
        std::uint64_t count;                       // times the key went since its last line
        std::chrono::steady_clock::duration over;  // since that line
    };
    // Writes a key's summary line.
    using Writer = std::function<void(std::size_t key, const Summary&)>;

    explicit FlickerLog(Writer write = {}, std::chrono::steady_clock::duration interval = kInterval)
        : interval_(interval), write_(std::move(write)) {}
    ~FlickerLog() { write_pending(); }
    // The moved-from log has nothing left counted: one owner writes each summary.
    FlickerLog(FlickerLog&& o) noexcept
        : interval_(o.interval_), clock_(std::move(o.clock_)), write_(std::move(o.write_)),
          entries_(std::exchange(o.entries_, {})) {}
    FlickerLog& operator=(FlickerLog&& o) noexcept {
        if (this == &o) return *this;
        write_pending();
        interval_ = o.interval_;
        clock_ = std::move(o.clock_);
        write_ = std::move(o.write_);
        entries_ = std::exchange(o.entries_, {});
        return *this;
    }
    FlickerLog(const FlickerLog&) = delete;
    FlickerLog& operator=(const FlickerLog&) = delete;

    // Time source (the monotonic clock by default).
    void set_clock(Clock clock) { clock_ = std::move(clock); }
    std::chrono::steady_clock::duration interval() const noexcept { return interval_; }

    // The key went once more. True: log its line now (the first time, or no line for an interval
    // and nothing counted); false: it is counted for the next summary.
    bool went(std::size_t key) {
        Entry& e = at(key);
        const TimePoint t = now();
        if (e.last_line && (t - *e.last_line < interval_ || e.count > 0)) {
            ++e.count;
            e.told = false;
            return false;
        }
        e = Entry{t, 0, true};
        return true;
    }

    // A summary to log now: the key went since its last line and an interval has passed since it.
    // Reads the clock only for a key with something counted.
    std::optional<Summary> summary_due(std::size_t key) { return take(key, false); }
    // Writes the summary of every key that is due.
    void write_due() {
        for (std::size_t k = 0; k < entries_.size(); ++k)
            if (auto s = take(k, false); s && write_) write_(k, *s);
    }
    // Writes the summary of every key with something counted, due or not: the owner ends.
    void write_pending() {
        for (std::size_t k = 0; k < entries_.size(); ++k)
            if (auto s = take(k, true); s && write_) write_(k, *s);
    }

    // Whether the key's latest going got its own line (so that its return is worth one too).
    bool told(std::size_t key) const { return key < entries_.size() && entries_[key].told; }

private:
    struct Entry {
        std::optional<TimePoint> last_line;
        std::uint64_t count = 0;
        bool told = false;
    };
    Entry& at(std::size_t key) {
        if (key >= entries_.size()) entries_.resize(key + 1);
        return entries_[key];
    }
    TimePoint now() const { return clock_now(clock_); }
    std::optional<Summary> take(std::size_t key, bool whenever) {
        if (key >= entries_.size() || entries_[key].count == 0) return std::nullopt;
        Entry& e = entries_[key];
        const TimePoint t = now();
        if (!whenever && t - *e.last_line < interval_) return std::nullopt;
        const Summary s{e.count, t - *e.last_line};
        e.last_line = t;
        e.count = 0;
        return s;
    }

    std::chrono::steady_clock::duration interval_;
    Clock clock_;
    Writer write_;
    std::vector<Entry> entries_;
};

}  // namespace kova::algorithms
