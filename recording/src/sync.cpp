/*
 * Measures how far apart the channels' frame times lie. on_frame keeps one time per slot until all
 * are filled; evaluate then takes the spread and empties the window, and record adds it to the
 * totals. check_timeout closes a window that stays incomplete too long.
 */
#include <algorithm>
#include <cstdint>

#include "kova/recording/quality.hpp"
#include "log.hpp"

namespace kova::recording {

void SyncWindow::on_frame(std::uint16_t channel_id, std::uint64_t t) {
    auto it = slots_.find(channel_id);
    if (it == slots_.end()) return;
    const std::uint16_t slot = it->second;
    if (slot >= n_) {
        log(LogLevel::Warn, log_target::kSync, "sync window received out-of-range channel id channel_id={} num_channels={}",
            slot, n_);
        return;
    }
    // Counts occupied slots, not frames: a second frame on a channel before the window closes only
    // replaces its time.
    if (!entries_[slot]) ++filled_;
    entries_[slot] = t;
    if (filled_ >= n_) {
        if (auto r = evaluate()) record(*r);
    }
}

std::optional<SyncResult> SyncWindow::evaluate() {
    if (filled_ == 0) return std::nullopt;
    SyncResult r;
    std::uint64_t lo = UINT64_MAX, hi = 0;
    for (std::size_t slot = 0; slot < entries_.size(); ++slot) {
        auto& e = entries_[slot];
        if (!e) continue;
        lo = std::min(lo, *e);
        hi = std::max(hi, *e);
        ++r.present;
        e.reset();
    }
    filled_ = 0;
    // Times 100, 130 and 110 give 30; a single entry gives 0.
    r.offset_ns = hi - lo;
    return r;
}

void SyncWindow::record(const SyncResult& r) {
    last_offset_ns = r.offset_ns;
    total_offset_ns += r.offset_ns;
    max_offset_ns = std::max(max_offset_ns, r.offset_ns);
    ++evaluations;
    // A window closed by the timeout with slots missing counts as an evaluation but not as in
    // sync.
    if (r.present >= n_) ++in_sync;
}

std::optional<std::uint64_t> SyncWindow::oldest() const {
    if (filled_ == 0) return std::nullopt;
    std::uint64_t m = UINT64_MAX;
    for (const auto& e : entries_)
        if (e) m = std::min(m, *e);
    return m;
}

void SyncWindow::check_timeout(std::uint64_t now) {
    if (now == 0) return;
    auto o = oldest();
    if (!o) return;
    // A now before the oldest entry counts as age 0; plain unsigned subtraction would wrap and
    // close the window at once.
    if ((now > *o ? now - *o : 0) > kTimeoutNs) {
        if (auto r = evaluate()) record(*r);
    }
}

}  // namespace kova::recording
