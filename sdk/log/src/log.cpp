/*
 * Holds the process-wide logger and the path each record takes to its writers. log_record checks
 * the global maximum level, then the installed filter, formats one line and hands it to the
 * logger's sink. LogTeeWriter sends that line to stderr and then to its file. install_logger must
 * succeed before a record goes anywhere; until then log_record returns without output.
 * write_stderr works without a logger, and LogFilter::parse uses it to report bad directives.
 */
#include "kova/sdk/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "kova/core/utf8.hpp"
#include "kova/rt/process.hpp"

namespace kova::sdk {

namespace {

// Goes from null to a logger once and is not changed or freed after that, so a pointer read from
// it stays good for the life of the process.
std::atomic<Logger*> g_logger{nullptr};

// A fork copies a lock held by a thread the child does not have (one blocked writing to a full
// pipe, say): the child's first line would wait for ever. Each process makes its own.
std::recursive_mutex& stderr_mutex() {
    // The holder is allocated and not deleted, so it is still there for records logged during
    // static destruction.
    static auto* mu = new rt::PerProcess<std::recursive_mutex>();
    return mu->get([] { return new std::recursive_mutex; });
}

std::mutex& log_file_mutex() {
    static auto* mu = new rt::PerProcess<std::mutex>();
    return mu->get([] { return new std::mutex; });
}

void write_all(int fd, std::string_view text) noexcept {
    while (!text.empty()) {
        // A pipe or terminal may take only part of the text, so the loop goes on from the first
        // unwritten byte. A signal restarts the call; any other error drops the rest, because a
        // logger has nowhere to report it.
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

std::string_view level_filter_name(LogLevel level) noexcept {
    switch (level) {
    case LogLevel::Error: return "error";
    case LogLevel::Warn: return "warn";
    case LogLevel::Info: return "info";
    case LogLevel::Debug: return "debug";
    case LogLevel::Trace: return "trace";
    default: return "off";
    }
}

std::string_view level_record_name(LogLevel level) noexcept {
    switch (level) {
    case LogLevel::Error: return "ERROR";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Info: return "INFO";
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Trace: return "TRACE";
    default: return "OFF";
    }
}

bool parse_log_level(std::string_view text, LogLevel& out) noexcept {
    // Relies on LogLevel having the values 0 to 5. Only the input is folded, and only in ASCII:
    // "Info" matches "info". On failure out keeps its old value.
    for (int l = 0; l <= 5; ++l) {
        const std::string_view name = level_filter_name(static_cast<LogLevel>(l));
        if (text.size() == name.size() &&
            std::equal(text.begin(), text.end(), name.begin(),
                       [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a + 32 : a) == b; })) {
            out = static_cast<LogLevel>(l);
            return true;
        }
    }
    return false;
}

LogLevel max_log_level() noexcept { return static_cast<LogLevel>(log_detail::g_max_level.load()); }
void set_max_log_level(LogLevel level) noexcept { log_detail::g_max_level.store(static_cast<std::uint8_t>(level)); }

// Reads a comma-separated list. "warn,zenoh=error,kova_sdk" gives Warn as the default, Error for
// zenoh and Trace for kova_sdk. The default is stored as an empty target, which is a prefix of
// every target.
LogFilter LogFilter::parse(std::string_view spec) {
    LogFilter f;
    auto add = [&](std::string target, LogLevel level) {
        // A later directive for the same target replaces the earlier one.
        auto it = std::find_if(f.directives_.begin(), f.directives_.end(),
                               [&](const Directive& d) { return d.target == target; });
        if (it != f.directives_.end()) it->level = level;
        else f.directives_.push_back(Directive{std::move(target), level});
    };
    while (!spec.empty()) {
        const std::size_t comma = spec.find(',');
        const std::string_view item = trim(spec.substr(0, comma));
        spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
        if (item.empty()) continue;
        LogLevel level{};
        const std::size_t eq = item.find('=');
        if (eq == std::string_view::npos) {
            // A bare word is a level if it parses as one; otherwise it is taken as a target with
            // everything on, so a misspelt level draws no warning.
            if (parse_log_level(item, level)) add("", level);
            else add(std::string(item), LogLevel::Trace);
            continue;
        }
        const std::string_view target = trim(item.substr(0, eq));
        if (!parse_log_level(trim(item.substr(eq + 1)), level)) {
            write_stderr("warning: invalid logging spec '" + std::string(item) + "', ignoring it\n");
            continue;
        }
        add(std::string(target), level);
    }
    // With no usable directive, errors are still admitted for every target.
    if (f.directives_.empty()) f.directives_.push_back(Directive{"", LogLevel::Error});
    return f;
}

bool LogFilter::admits(LogLevel level, std::string_view target) const noexcept {
    const Directive* best = nullptr;
    for (const Directive& d : directives_) {
        if (!target.starts_with(d.target)) continue;
        // The longest matching prefix wins, whatever the order in the spec. With
        // "warn,zenoh=error", a Warn record from "zenoh_link" matches both directives and is
        // refused by the longer one. The match is plain text, not by module. Parse keeps targets
        // unique, so there are no ties.
        if (!best || d.target.size() > best->target.size()) best = &d;
    }
    // Off has to be refused by name: as the lowest value it would pass the comparison against any
    // directive.
    return best && level != LogLevel::Off && static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(best->level);
}

// An upper bound over all targets, used as the cheap first gate. "warn,kova_sdk=debug" gives
// Debug, so Debug records of other targets pass the gate and are stopped by admits.
LogLevel LogFilter::most_verbose() const noexcept {
    std::uint8_t most = 0;
    for (const Directive& d : directives_) most = std::max(most, static_cast<std::uint8_t>(d.level));
    return static_cast<LogLevel>(most);
}

void write_stderr(std::string_view text) noexcept {
    std::lock_guard g(stderr_mutex());
    write_all(STDERR_FILENO, text);
}

LogTeeWriter::~LogTeeWriter() {
    if (fd_ >= 0) close(fd_);
}

void LogTeeWriter::write(std::string_view line) {
    write_stderr(line);
    // The stderr lock is already released here, so a stalled stderr does not hold up a thread that
    // is writing to the file. Lines from two threads may therefore appear in a different order in
    // the two places.
    std::lock_guard g(log_file_mutex());
    write_all(fd_, line);
}

bool install_logger(std::unique_ptr<Logger> logger) {
    Logger* expected = nullptr;
    Logger* raw = logger.get();
    // The first caller wins. On failure the unique_ptr still owns the logger and destroys it
    // together with its sink.
    if (!g_logger.compare_exchange_strong(expected, raw)) return false;
    set_max_log_level(raw->filter.most_verbose());
    logger.release();  // kept for the life of the process
    return true;
}

// The acquire load pairs with the exchange in install_logger, so a reader that sees the pointer
// also sees the finished filter and sink.
const Logger* installed_logger() noexcept { return g_logger.load(std::memory_order_acquire); }

bool log_admits(LogLevel level, std::string_view target) noexcept {
    const Logger* l = installed_logger();
    return l && l->filter.admits(level, target);
}

// A message may carry a path's bytes, which need not be UTF-8: shown in its display form (each
// undecodable run replaced by U+FFFD), as Python shows such a path, so the log stays text.
static void append_display_form(std::string& line, std::string_view message) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(message.data());
    const std::size_t n = message.size();
    std::size_t i = core::utf8_valid_up_to(p, n);
    line.append(message.substr(0, i));
    while (i < n) {
        // Starts at 1 so that the loop moves on even if no run length is reported. A valid message
        // never gets here, having been appended whole above.
        std::size_t bad = 1;
        if (const std::size_t len = core::utf8_sequence(p, n, i, bad)) {
            line.append(message.substr(i, len));
            i += len;
        } else {
            line += "\xEF\xBF\xBD";
            i += bad;
        }
    }
}

void format_log_record(std::string& line, LogLevel level, std::string_view message) {
    // The local time text is made once per second and thread.
    thread_local std::time_t cached_sec = -1;
    thread_local char cached[24];
    thread_local std::size_t cached_len = 0;
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // Compared for inequality, so a clock set back also refreshes the text.
    if (ts.tv_sec != cached_sec) {
        const std::tm tm = rt::local_calendar(ts.tv_sec);
        cached_len = std::strftime(cached, sizeof cached, "%Y-%m-%dT%H:%M:%S", &tm);
        cached_sec = ts.tv_sec;
    }
    const std::string_view name = level_record_name(level);
    line += '[';
    line.append(cached, cached_len);
    line += ' ';
    line += name;
    // Pads the level to five columns: WARN gets one space, ERROR none. The min keeps the unsigned
    // subtraction from wrapping for a longer name.
    line.append(5 - std::min<std::size_t>(5, name.size()), ' ');
    line += " kova_sdk] ";
    append_display_form(line, message);
    line += '\n';
}

void log_record(LogLevel level, std::string_view target, std::string_view message) {
    if (!log_enabled(level)) return;
    const Logger* l = installed_logger();
    if (!l || !l->filter.admits(level, target)) return;
    // A buffer the thread keeps (no heap traffic per record), unless a writer logs while writing.
    thread_local std::string kept;
    thread_local bool busy = false;
    std::string spare;
    std::string& line = busy ? spare : kept;
    const bool owns = !busy;
    busy = true;
    line.clear();
    format_log_record(line, level, message);
    l->sink->write(line);
    // Only the outermost call may touch kept: a nested call that freed it would pull the line away
    // from the writer still using it.
    if (owns) {
        if (kept.capacity() > 4096) std::string().swap(kept);  // a rare long record does not stay
        busy = false;
    }
}

}  // namespace kova::sdk
