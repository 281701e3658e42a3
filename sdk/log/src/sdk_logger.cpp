/*
 * Sets up the SDK's logger and routes the records of the client, tarsel, zenoh and Rust panics
 * into log_record. A level given to apply_log_level before claim_sdk_logger succeeds is parked,
 * and init_sdk_logger picks it up. That function opens the day's file, builds the filter, installs
 * the logger and only then connects the hooks, since they depend on its maximum level. Old log
 * files are removed last, when the cleaner's own messages can already be logged.
 */
#include "kova/sdk/sdk_logger.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <vector>

#include "kova/client/log.hpp"
#include "kova/core/utf8.hpp"
#include "kova/rt/process.hpp"
#include "kova/sdk/os.hpp"
#include "kova/zenoh/ffi.h"
#include "tarsel/log.hpp"

namespace kova::sdk {

namespace {

// Set by the claim, which comes before a logger exists; installed_logger tells whether one is
// really in place.
std::atomic<bool> g_logger_installed{false};
std::mutex g_pending_mu;
// The level asked for before the claim, guarded by g_pending_mu. Empty means nobody asked, and
// Info is used.
std::optional<LogLevel> g_pending;

// ---- the hooks of the other libraries ----

LogLevel from_client(client::LogLevel l) {
    switch (l) {
    case client::LogLevel::Trace: return LogLevel::Trace;
    case client::LogLevel::Debug: return LogLevel::Debug;
    case client::LogLevel::Info: return LogLevel::Info;
    case client::LogLevel::Warn: return LogLevel::Warn;
    case client::LogLevel::Error: return LogLevel::Error;
    }
    return LogLevel::Error;
}

// The client formats only what passes its own bound: keep that bound at our maximum level.
client::LogLevel client_bound(LogLevel max) {
    switch (max) {
    case LogLevel::Trace: return client::LogLevel::Trace;
    case LogLevel::Debug: return client::LogLevel::Debug;
    case LogLevel::Info: return client::LogLevel::Info;
    case LogLevel::Warn: return client::LogLevel::Warn;
    // Off also ends up here as Error, the tightest bound in this mapping; log_record makes the
    // final decision.
    default: return client::LogLevel::Error;
    }
}

void client_sink(client::LogLevel level, std::string_view target, std::string_view text) {
    log_record(from_client(level), target, text);
}

LogLevel from_tarsel(tarsel::LogLevel l) {
    switch (l) {
    case tarsel::LogLevel::Trace: return LogLevel::Trace;
    case tarsel::LogLevel::Debug: return LogLevel::Debug;
    case tarsel::LogLevel::Info: return LogLevel::Info;
    case tarsel::LogLevel::Warn: return LogLevel::Warn;
    case tarsel::LogLevel::Error: return LogLevel::Error;
    }
    return LogLevel::Error;
}

// Adapts tarsel's sink interface. enabled runs the same two checks as log_record, so its answer
// agrees with what write lets through.
class TarselSink final : public tarsel::LogSink {
public:
    bool enabled(tarsel::LogLevel level, std::string_view target) override {
        const LogLevel l = from_tarsel(level);
        return log_enabled(l) && log_admits(l, target);
    }
    void write(tarsel::LogLevel level, std::string_view target, std::string_view message) override {
        log_record(from_tarsel(level), target, message);
    }
};

LogLevel from_zenoh(std::uint8_t level) {
    // The numbers 1 to 5 are LogLevel's own values. Anything else, 0 included, counts as Trace,
    // the level a filter is least likely to admit.
    return level >= 1 && level <= 5 ? static_cast<LogLevel>(level) : LogLevel::Trace;
}

bool zenoh_enabled(std::uint8_t level, const char* target, std::size_t target_len) {
    const LogLevel l = from_zenoh(level);
    return log_enabled(l) && log_admits(l, std::string_view(target, target_len));
}

void zenoh_write(std::uint8_t level, const char* target, std::size_t target_len, const char* msg, std::size_t msg_len) {
    log_record(from_zenoh(level), std::string_view(target, target_len), std::string_view(msg, msg_len));
}

// Called on the panicking thread, from Rust: nothing may unwind back.
void rust_panic(const char* msg, std::size_t len) noexcept {
    try {
        log(LogLevel::Debug, "kova_sdk::ffi", "Rust panic: {}", std::string_view(msg, len));
    } catch (const std::exception&) {
    }
}

void connect_hooks() {
    // Static because tarsel is handed a pointer to it, which must outlive this call.
    static TarselSink tarsel_sink;
    client::set_log_sink(&client_sink, client_bound(max_log_level()));
    tarsel::set_log_sink(&tarsel_sink);
    kz_log_install(&zenoh_enabled, &zenoh_write);
    kz_panic_install(&rust_panic);
}

bool digits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "%Y-%m-%d" in exactly ten characters, and a real calendar date.
std::optional<int> date_key(std::string_view s) {
    // The length check comes first because the fixed positions below rely on it. Text after the
    // tenth character is ignored, so "2024-02-29.log" is accepted.
    if (s.size() < 10) return std::nullopt;
    s = s.substr(0, 10);
    if (!digits(s.substr(0, 4)) || s[4] != '-' || !digits(s.substr(5, 2)) || s[7] != '-' || !digits(s.substr(8, 2)))
        return std::nullopt;
    // The slices are known to be short runs of digits, so stoi cannot throw.
    const int y = std::stoi(std::string(s.substr(0, 4)));
    const int m = std::stoi(std::string(s.substr(5, 2)));
    const int d = std::stoi(std::string(s.substr(8, 2)));
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is checked before it indexes kDays.
    if (m < 1 || m > 12 || d < 1) return std::nullopt;
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (d > kDays[m - 1] + (m == 2 && leap ? 1 : 0)) return std::nullopt;
    // Packs the date so that integer order is date order: 2024-02-29 becomes 20240000 + 200 + 29 =
    // 20240229. For 2023-02-29 the limit is 28, so it was refused above.
    return y * 10000 + m * 100 + d;
}

}  // namespace

bool claim_sdk_logger() noexcept {
    bool expected = false;
    return g_logger_installed.compare_exchange_strong(expected, true);
}

// After the claim this moves only the global maximum and the client's bound. The installed filter
// keeps its directives, so a level beyond them admits nothing more.
void apply_log_level(LogLevel level) {
    if (g_logger_installed.load()) {
        set_max_log_level(level);
        if (installed_logger()) client::set_log_sink(&client_sink, client_bound(level));
        return;
    }
    std::lock_guard g(g_pending_mu);
    g_pending = level;
}

std::string default_log_filter(LogLevel level) {
    const std::string name(level_filter_name(level));
    // Keeps zenoh at warn or quieter: Debug gives "debug,zenoh=warn,..." while Error gives
    // "error,zenoh=error,...".
    const std::string z = level == LogLevel::Off || level == LogLevel::Error ? name : "warn";
    return name + ",zenoh=" + z + ",zenoh_transport=" + z + ",zenoh_link=" + z;
}

std::string local_date() {
    const std::tm tm = rt::local_calendar(std::time(nullptr));
    char buf[16];
    // The form has to match what date_key reads, or clean_old_logs would pass over the SDK's own
    // files.
    return std::string(buf, std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm));
}

std::filesystem::path sdk_log_dir() { return home_dir_or_dot() / ".kova" / "logs"; }

void init_sdk_logger() {
    LogLevel level = LogLevel::Info;
    {
        std::lock_guard g(g_pending_mu);
        if (g_pending) level = *g_pending;
        g_pending.reset();
    }
    const std::filesystem::path dir = sdk_log_dir();
    std::error_code ec;
    // The error is not looked at here: if the directory is missing, the open below fails and is
    // reported on stderr.
    std::filesystem::create_directories(dir, ec);
    const std::filesystem::path file = dir / ("sdk_" + local_date() + ".log");
    // O_APPEND puts each write at the current end, so processes sharing the day's file do not
    // overwrite each other. O_CLOEXEC keeps the descriptor out of programs started by exec.
    const int fd = open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    // Saved at once, because the calls before the message is built may change errno.
    const int open_err = errno;

    auto logger = std::make_unique<Logger>();
    const char* spec = std::getenv(kLogFilterEnv);
    // The environment variable replaces the default filter completely, including the level taken
    // from g_pending.
    logger->filter = LogFilter::parse(spec ? std::string_view(spec) : default_log_filter(level));
    // The style variable is read as the colour setting; the line layout carries no colour.
    (void)std::getenv(kLogStyleEnv);

    if (fd < 0) {
        write_stderr("Failed to open SDK log file " + file.string() + ": " + os_error_text(open_err) + "\n");
        logger->sink = std::make_unique<StderrWriter>();
        install_logger(std::move(logger));
        connect_hooks();
        return;
    }
    logger->sink = std::make_unique<LogTeeWriter>(fd);
    // If another logger is already in place, ours is destroyed, which closes the file, and the
    // hooks are left alone.
    if (!install_logger(std::move(logger))) return;
    connect_hooks();
    clean_old_logs(sdk_log_dir());
    if (log_enabled(LogLevel::Info)) log(LogLevel::Info, kLoggerTarget, "SDK log file: {}", file.string());
}

void clean_old_logs(const std::filesystem::path& dir) {
    struct Entry {
        std::filesystem::path path;
        int date;
    };
    // SDK and device logs are counted apart, so many files of one kind do not push out the other.
    std::vector<Entry> groups[2];
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) {
        log(LogLevel::Debug, kCleanerTarget, "Failed to read log directory {}: {}", dir.string(),
            os_error_text(ec.value()));
        return;
    }
    for (const std::filesystem::directory_entry& e : it) {
        std::error_code fec;
        // A file that cannot be examined counts as not regular and is left in place.
        if (!std::filesystem::is_regular_file(e.path(), fec)) continue;
        const std::string name = e.path().filename().string();
        if (!core::valid_utf8(reinterpret_cast<const std::uint8_t*>(name.data()), name.size())) continue;
        int group;
        if (name.starts_with("sdk_")) group = 0;
        else if (name.starts_with("device_")) group = 1;
        else continue;
        auto date = date_key(std::string_view(name).substr(name.find('_') + 1));
        if (!date) continue;
        groups[group].push_back(Entry{e.path(), *date});
    }
    for (auto& g : groups) {
        std::stable_sort(g.begin(), g.end(), [](const Entry& a, const Entry& b) { return a.date > b.date; });
        // Newest first, so indexes 0 to 6 stay: of nine files, those at 7 and 8 go. The count is
        // of files, not days, and a failed unlink is ignored.
        for (std::size_t i = 7; i < g.size(); ++i) unlink(g[i].path.c_str());
    }
}

}  // namespace kova::sdk
