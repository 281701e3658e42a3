/*
 * Checks quality metrics against threshold rules and sends an alert when one stays above its limit
 * long enough. Each rule keeps its breach start and last firing time between calls, so evaluate
 * has to be called repeatedly, with times in nanoseconds.
 */
#include <cmath>
#include <cstdio>

#include "kova/recording/quality.hpp"
#include "log.hpp"

namespace kova::recording {

std::string alert_message(std::string_view metric, double value, double threshold) {
    char b[128];
    std::snprintf(b, sizeof b, " = %.4f exceeded threshold %.4f", value, threshold);
    return std::string(metric) + b;
}

std::vector<AlertRule> AlertEvaluator::default_rules() {
    return {
        AlertRule{"frame_drop_rate", 0.05},
        AlertRule{"sync_offset_ms", 10.0},
        AlertRule{"frame_jitter_us", 5000.0},
    };
}

void AlertEvaluator::evaluate(const QualityMetrics& m, std::uint64_t now) {
    for (AlertRule& r : rules_) {
        double value = 0.0;
        if (r.metric == "frame_drop_rate") value = m.frame_drop_rate;
        else if (r.metric == "sync_offset_ms") value = m.sync_offset_ms;
        else if (r.metric == "frame_jitter_us") value = m.frame_jitter_us;
        if (!(value > r.threshold)) {  // NaN never breaches
            // last_fired is kept, so a metric that dips and breaches again still waits out the
            // cooldown.
            r.breach_since.reset();
            continue;
        }
        if (!r.breach_since) {
            // The first breach only starts the clock: even with a sustain_ns of 0, an alert needs
            // a second call.
            r.breach_since = now;
            continue;
        }
        if ((now > *r.breach_since ? now - *r.breach_since : 0) < r.sustain_ns) continue;
        if (r.last_fired && (now > *r.last_fired ? now - *r.last_fired : 0) < r.cooldown_ns) continue;
        ++count_;
        send(RecordingAlert{r.metric, value, r.threshold, alert_message(r.metric, value, r.threshold)});
        r.last_fired = now;
    }
}

void AlertEvaluator::send(RecordingAlert a) {
    // Copied first, because a is moved from before the warning needs the name.
    std::string metric = a.metric;
    if (!tx_.send(std::move(a)))
        log(LogLevel::Warn, log_target::kAlert,
            "Failed to send recording alert: no active receivers (channel closed) metric={}", metric);
}

}  // namespace kova::recording
