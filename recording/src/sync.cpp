#include <algorithm>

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
    entries_[slot] = t;
    if (entries_.size() >= n_) {
        if (auto r = evaluate()) record(*r);
    }
}

std::optional<SyncResult> SyncWindow::evaluate() {
    if (entries_.empty()) return std::nullopt;
    auto [lo, hi] = std::minmax_element(entries_.begin(), entries_.end(),
                                        [](const auto& a, const auto& b) { return a.second < b.second; });
    SyncResult r;
    r.offset_ns = hi->second - lo->second;
    r.present.assign(n_, false);
    for (const auto& [slot, t] : entries_)
        if (slot < n_) r.present[slot] = true;
    entries_.clear();
    return r;
}

void SyncWindow::record(const SyncResult& r) {
    last_offset_ns = r.offset_ns;
    total_offset_ns += r.offset_ns;
    max_offset_ns = std::max(max_offset_ns, r.offset_ns);
    ++evaluations;
    if (static_cast<std::size_t>(std::count(r.present.begin(), r.present.end(), true)) >= n_) ++in_sync;
}

std::optional<std::uint64_t> SyncWindow::oldest() const {
    if (entries_.empty()) return std::nullopt;
    std::uint64_t m = entries_.begin()->second;
    for (const auto& [slot, t] : entries_) m = std::min(m, t);
    return m;
}

void SyncWindow::check_timeout(std::uint64_t now) {
    if (now == 0) return;
    auto o = oldest();
    if (!o) return;
    if ((now > *o ? now - *o : 0) > kTimeoutNs) {
        if (auto r = evaluate()) record(*r);
    }
}

}  // namespace kova::recording
