// The SDK's logging facade: records with a level, a target and a message, one global maximum level
// checked before anything is formatted, and one installed logger per process (its filter and sink).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kova/client/text.hpp"

namespace kova::sdk {

// Least verbose first; a record passes a bound when its level is at or below it.
enum class LogLevel : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "off", "error", ... ("off" for anything outside 1..5).
std::string_view level_filter_name(LogLevel level) noexcept;
// "ERROR", "WARN", ...
std::string_view level_record_name(LogLevel level) noexcept;
// Case-insensitive filter name; false for anything else.
bool parse_log_level(std::string_view text, LogLevel& out) noexcept;

namespace log_detail {
inline std::atomic<std::uint8_t> g_max_level{0};
}

// The one comparison a refused record costs.
inline bool log_enabled(LogLevel level) noexcept {
    return static_cast<std::uint8_t>(level) <= log_detail::g_max_level.load(std::memory_order_relaxed);
}
LogLevel max_log_level() noexcept;
void set_max_log_level(LogLevel level) noexcept;

// A list of directives: a bare level, or a target prefix and a level. The directive with the
// longest target that prefixes a record's target decides, else the bare level; with neither the
// record is refused.
class LogFilter {
public:
    struct Directive {
        std::string target;  // empty: the bare level
        LogLevel level;
    };
    // "info,zenoh=warn"; a bare name is a target at trace; directives with an unknown level are
    // reported on standard error and skipped; an empty list means error.
    static LogFilter parse(std::string_view spec);
    bool admits(LogLevel level, std::string_view target) const noexcept;
    LogLevel most_verbose() const noexcept;
    const std::vector<Directive>& directives() const noexcept { return directives_; }

private:
    std::vector<Directive> directives_;
};

class LogWriter {
public:
    virtual ~LogWriter() = default;
    // One whole line per call.
    virtual void write(std::string_view line) = 0;
};

// Writes to standard error under a process-wide re-entrant lock, so lines never interleave.
void write_stderr(std::string_view text) noexcept;

class StderrWriter final : public LogWriter {
public:
    void write(std::string_view line) override { write_stderr(line); }
};

// Standard error first, then the file; errors of either are ignored. Owns the file descriptor.
class LogTeeWriter final : public LogWriter {
public:
    explicit LogTeeWriter(int fd) : fd_(fd) {}
    ~LogTeeWriter() override;
    void write(std::string_view line) override;

private:
    int fd_;
};

struct Logger {
    LogFilter filter;
    std::unique_ptr<LogWriter> sink;
};

// Installs the process's logger and sets the maximum level to the filter's most verbose level.
// Gives false (and drops the logger) when one is installed already.
bool install_logger(std::unique_ptr<Logger> logger);
const Logger* installed_logger() noexcept;
// Whether the installed logger's filter admits the record (the level bound aside).
bool log_admits(LogLevel level, std::string_view target) noexcept;

// "[2026-07-02T14:03:05 INFO  kova_sdk] message\n", local time.
void format_log_record(std::string& line, LogLevel level, std::string_view message);

// Hands a record to the installed logger, which filters, formats and writes it.
void log_record(LogLevel level, std::string_view target, std::string_view message);

template <class... A>
void log(LogLevel level, std::string_view target, std::string_view fmt, const A&... args) {
    if (!log_enabled(level)) return;
    log_record(level, target, client::format_log(fmt, args...));
}

}  // namespace kova::sdk
