/*
 * Starts telemetry once per process and turns each captured event into a record with common
 * properties. Start-up settles the installation id, the client kind and the queue directory,
 * starts a detached worker and publishes the resulting state through an atomic pointer. Captures
 * made before that are dropped; later ones go to the worker's channel, or straight to a queue file
 * when no worker is running. Helpers gather the system version, locale and time zone for the start
 * event. Exceptions derived from std::exception are caught, so telemetry trouble does not reach
 * the caller.
 */
#include "kova/sdk/telemetry.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "kova/core/utf8.hpp"
#include "kova/sdk/log.hpp"
#include "kova/sdk/os.hpp"
#include "kova/sdk/storage.hpp"
#include "kova/sdk/telemetry/state.hpp"

namespace kova::sdk {

// Accepts "1" and "true" in any letter case, nothing else: "TRUE" switches telemetry off, while
// "yes", "0" or " true" with a space does not.
bool telemetry_switch_off(std::string_view value) noexcept {
    if (value == "1") return true;
    constexpr std::string_view t = "true";
    if (value.size() != t.size()) return false;
    for (std::size_t i = 0; i < t.size(); ++i) {
        // The cast matters because tolower is undefined for negative char values, which bytes
        // above 127 can be.
        if (std::tolower(static_cast<unsigned char>(value[i])) != t[i]) return false;
    }
    return true;
}

TelemetryConfig telemetry_config_from_env() {
    TelemetryConfig c;
    const char* off = std::getenv(kTelemetryDisableEnv);
    // With the switch set, the key and host variables are not read and the config keeps its
    // defaults.
    if (off && telemetry_switch_off(off)) return c;
    if (const char* k = std::getenv(kTelemetryApiKeyEnv)) c.api_key = k;
    if (const char* h = std::getenv(kTelemetryHostEnv)) c.host = h;
    return c;
}

namespace telemetry {

namespace {

constexpr std::string_view kTelemetryLog = "kova_sdk::telemetry";
constexpr std::string_view kSpawnTarget = "kova_sdk::telemetry::queue";
constexpr std::string_view kIdentityTarget = "kova_sdk::telemetry::identity";
// An identifier is a UUID text; the system files read here are a few lines.
constexpr std::uint64_t kMaxIdentifierBytes = 1024;
constexpr std::uint64_t kMaxSystemTextBytes = 64 * 1024;

struct TelemetryState {
    std::string distinct_id;
    std::string environment;
    std::string session_id;
    QueueDir queue_dir;
    std::optional<EventSender> event_sender;
};

// Null until start-up has finished. The release store pairs with the acquire load in
// telemetry_capture, so a thread that sees the pointer also sees a complete state. The state is
// never freed, which lets captures use it without a lock until the process ends.
std::atomic<const TelemetryState*> g_state{nullptr};
std::once_flag g_once;

// Cuts 32 hex digits into groups of 8, 4, 4, 4 and 12. A source text shorter than 20 characters
// would make substr throw.
std::string hyphenated_uuid4() {
    std::string h = random_uuid_hex();
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

// Unset, empty and non-UTF-8 values all count as absent, so callers get text that can go into
// JSON.
std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    std::string_view s(v);
    if (!core::valid_utf8(reinterpret_cast<const std::uint8_t*>(s.data()), s.size())) return std::nullopt;
    return std::string(s);
}

// Invalid UTF-8 is replaced rather than thrown on, and control characters are escaped, so any name
// can be logged on one line.
std::string json_quoted(std::string_view s) {
    return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Runs inside call_once, so it needs no locking of its own. The caller takes the returned object
// and keeps it for the life of the process.
const TelemetryState* create_state(TelemetryConfig& config, InitOptions& options) {
    auto* st = new TelemetryState;
    const std::optional<path> home = options.home ? *options.home : home_dir();
    st->distinct_id = installation_id(config.distinct_id, home);
    const std::string kind = normalize_client_kind(config.client);
    st->environment = config.environment;
    log(LogLevel::Debug, kTelemetryLog, "Telemetry init: source={}, env={}", kind, st->environment);
    // An empty key turns off only the upload; events are still written to the queue directory.
    const bool upload_disabled = config.api_key.empty();
    st->queue_dir = queue_dir_for(home, kind);
    if (!home) {
        log(LogLevel::Warn, kTelemetryLog, "Telemetry: HOME unavailable, using fallback: {}", st->queue_dir.dir.string());
    }
    // The HTTP and TLS libraries are set up here, before the worker exists, so their global state
    // is built once on this thread rather than lazily on the worker.
    if (!upload_disabled) curl_global_init(CURL_GLOBAL_DEFAULT);
    auto [tx, rx] = event_channel();
    std::promise<bool> started;
    auto report = started.get_future();
    // The writer and the uploader get the same directory, so what one stores the other sends.
    WorkerInputs in{config.api_key, config.host, upload_disabled, std::move(rx), st->queue_dir, st->queue_dir};
    bool spawned = false;
    try {
        // Detached, so nothing joins the worker. If the system refuses a new thread the
        // constructor throws system_error, and start-up goes on without one.
        std::thread(run_telemetry_worker, std::move(started), std::move(in), std::move(options.timing)).detach();
        spawned = true;
    } catch (const std::system_error& e) {
        log(LogLevel::Warn, kSpawnTarget, "Telemetry: failed to spawn worker thread: {}", std::string(e.what()));
    }
    // Waits at most five seconds for the worker's report. The sender is kept only after a positive
    // answer; otherwise it is destroyed on return, which closes the channel so that a worker
    // starting late can end, and captures write their own files.
    if (spawned && report.wait_for(std::chrono::seconds(5)) == std::future_status::ready) {
        bool ok = false;
        try {
            // get throws future_error when the promise was destroyed without a value; that counts
            // as not started.
            ok = report.get();
        } catch (const std::future_error&) {
        }
        if (ok) st->event_sender.emplace(std::move(tx));
    }
    st->session_id = hyphenated_uuid4();
    return st;
}

}  // namespace

// The result becomes a directory name in queue_dir_for, so anything but the two known names is
// replaced and cannot shape the path.
std::string normalize_client_kind(std::string_view name) {
    if (name == "sdk" || name == "studio") return std::string(name);
    log(LogLevel::Warn, kSpawnTarget, "Telemetry: invalid source {}, falling back to \"sdk\"", json_quoted(name));
    return "sdk";
}

// Collects candidates in order of preference, the LANGUAGE list first and then LC_ALL, LC_MESSAGES
// and LANG, and returns the first. LANGUAGE="de_DE:en" gives "de-DE"; with none of them set the
// result is empty.
std::string locale_from_env() {
    std::vector<std::string> raw;
    if (auto l = env_text("LANGUAGE")) {
        std::size_t start = 0;
        for (;;) {
            std::size_t colon = l->find(':', start);
            raw.push_back(l->substr(start, colon == std::string::npos ? std::string::npos : colon - start));
            if (colon == std::string::npos) break;
            start = colon + 1;
        }
    }
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (auto v = env_text(name)) raw.push_back(*v);
    }
    std::vector<std::string> candidates;
    for (auto& r : raw) {
        // Drops the encoding and modifier: "de_DE.UTF-8@euro" becomes "de_DE", then "de-DE" below.
        std::string c = r.substr(0, r.find_first_of(".@"));
        for (auto& ch : c) {
            if (ch == '_') ch = '-';
        }
        if (std::find(candidates.begin(), candidates.end(), c) == candidates.end()) candidates.push_back(c);
    }
    return candidates.empty() ? std::string() : candidates.front();
}

std::string os_version_from(std::string_view os_release) {
    auto field = [&](std::string_view key) -> std::optional<std::string> {
        std::istringstream in{std::string(os_release)};
        std::string line;
        while (std::getline(in, line)) {
            // The '=' must follow the key directly, so a longer key with the same beginning does
            // not match.
            if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == '=') {
                std::string v = line.substr(key.size() + 1);
                // Strips one pair of matching quotes. The size test keeps a lone quote from being
                // taken for both ends.
                if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
                    v = v.substr(1, v.size() - 2);
                return v;
            }
        }
        return std::nullopt;
    };
    auto version = field("VERSION_ID");
    if (!version || version->empty()) {
        auto build = field("BUILD_ID");
        if (build && *build == "rolling") return "Rolling Release";
        return "Unknown";
    }
    // One to three dotted numbers form major.minor.patch; anything else is the release's own text.
    unsigned long long parts[3] = {0, 0, 0};
    std::size_t n = 0, i = 0;
    const std::string& v = *version;
    bool numeric = true;
    // The bound includes the end of the text so that a trailing dot, as in "12.", is seen as an
    // empty number and makes the version non-numeric.
    while (numeric && i <= v.size()) {
        std::size_t j = i;
        while (j < v.size() && std::isdigit(static_cast<unsigned char>(v[j]))) ++j;
        // Rejects an empty part, a fourth part, and a part over 18 digits, which keeps stoull from
        // overflowing and throwing.
        if (j == i || j - i > 18 || n == 3) {
            numeric = false;
            break;
        }
        parts[n++] = std::stoull(v.substr(i, j - i));
        if (j == v.size()) break;
        if (v[j] != '.') numeric = false;
        i = j + 1;
    }
    if (!numeric) return v;
    return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]);
}

// The first file that can be read decides, even if it names no version; the second is a fallback
// for a missing or unreadable one.
std::string os_version() {
    for (const char* p : {"/etc/os-release", "/usr/lib/os-release"}) {
        auto text = read_text_file(p, kMaxSystemTextBytes);
        if (text) return os_version_from(*text);
    }
    return "Unknown";
}

std::string system_timezone() {
    std::error_code ec;
    auto target = std::filesystem::read_symlink("/etc/localtime", ec);
    if (!ec) {
        const std::string s = target.string();
        const auto at = s.find("zoneinfo/");
        // Skips the nine characters of "zoneinfo/", so a link to
        // "/usr/share/zoneinfo/Europe/Paris" gives "Europe/Paris". Without such a link the text of
        // /etc/timezone is used.
        if (at != std::string::npos) return s.substr(at + 9);
    }
    if (auto tz = read_text_file("/etc/timezone", kMaxSystemTextBytes)) return std::string(trim_whitespace(*tz));
    return "";
}

// Prefers a non-blank override, then the stored identifier, then a new one that it tries to store.
// Without a home, or when storing fails, the identifier is not kept and the next process gets
// another.
std::string installation_id(const std::optional<std::string>& override_id, const std::optional<path>& home) {
    if (override_id) {
        auto t = trim_whitespace(*override_id);
        if (!t.empty()) return std::string(t);
    }
    if (!home) return hyphenated_uuid4();
    const path dir = *home / ".kova" / "telemetry";
    const path file = dir / "telemetry_id";
    if (auto text = read_text_file(file, kMaxIdentifierBytes)) {
        auto t = trim_whitespace(*text);
        if (!t.empty()) return std::string(t);
    }
    std::string id = hyphenated_uuid4();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        log(LogLevel::Debug, kIdentityTarget, "Telemetry: failed to create directory {}: {}", dir.string(),
            os_error_text(ec.value()));
        return id;
    }
    // Written only into a regular file: a FIFO would block the import until a reader came, and a
    // device node must not receive the identifier. The name was unreadable, so it is looked at first.
    int err = 0;
    int fd = -1;
    struct stat sb;
    if (::stat(file.c_str(), &sb) == 0 && !S_ISREG(sb.st_mode)) {
        err = S_ISDIR(sb.st_mode) ? EISDIR : kNotRegularFile;
    } else {
        // The file may change between stat and open, so the opened descriptor is checked again.
        // O_NONBLOCK keeps a FIFO from blocking the open, and truncation waits for the check
        // instead of using O_TRUNC.
        fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666);
        if (fd < 0) err = errno;
        else if (::fstat(fd, &sb) != 0) err = errno;
        else if (!S_ISREG(sb.st_mode)) err = kNotRegularFile;
        else if (::ftruncate(fd, 0) != 0) err = errno;
    }
    bool ok = err == 0 && ::write(fd, id.data(), id.size()) == static_cast<ssize_t>(id.size());
    if (!ok && err == 0) err = errno;
    // A close error is recorded only when the write succeeded, so an earlier error is not
    // overwritten.
    if (fd >= 0 && ::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        log(LogLevel::Debug, kIdentityTarget, "Telemetry: failed to write telemetry_id to {}: {}", file.string(),
            os_error_text(err));
        return hyphenated_uuid4();
    }
    return id;
}

void telemetry_init_with(TelemetryConfig config, InitOptions options) {
    try {
        // Only the first successful call builds the state; later calls ignore their config but
        // still send the start event. If create_state throws, call_once stays open and the next
        // call tries again.
        std::call_once(g_once, [&] { g_state.store(create_state(config, options), std::memory_order_release); });
        nlohmann::json props = nlohmann::json::object();
        props["os_version"] = os_version();
        props["arch"] = "x86_64";
        props["locale"] = locale_from_env();
        props["timezone"] = system_timezone();
        // Must come after the state is stored, since a capture without state is dropped.
        telemetry_capture("sdk.init", std::move(props));
    } catch (const std::exception& e) {
        // Telemetry never fails the import.
        log(LogLevel::Warn, kTelemetryLog, "Telemetry: start-up failed: {}", std::string(e.what()));
    }
}

}  // namespace telemetry

void telemetry_init(TelemetryConfig config) { telemetry::telemetry_init_with(std::move(config), {}); }

// May be called from any thread. Properties that are not a JSON object are replaced by an empty
// one, so the common fields can still be added.
void telemetry_capture(std::string_view event, nlohmann::json properties) {
    using namespace telemetry;
    const TelemetryState* st = g_state.load(std::memory_order_acquire);
    if (!st) return;
    try {
        nlohmann::json map = properties.is_object() ? std::move(properties) : nlohmann::json::object();
        auto& obj = map.get_ref<nlohmann::json::object_t&>();
        // try_emplace leaves an existing key alone, so the caller's own value wins over the common
        // one.
        obj.try_emplace("env", st->environment);
        obj.try_emplace("app_version", kSdkVersion);
        obj.try_emplace("platform", "linux");
        obj.try_emplace("session_id", st->session_id);
        CaptureEvent e{std::string(event), st->distinct_id, {}, timestamp_now()};
        try {
            // dump throws on text that is not UTF-8. The event then goes out with an empty
            // property text, which build_batch_body turns into an empty object.
            e.properties = map.dump();
        } catch (const nlohmann::json::exception&) {
        }
        if (st->event_sender) {
            st->event_sender->send(std::move(e));
            return;
        }
        // Without a worker the file is written on the caller's thread, one file for each event.
        if (auto r = write_events_to_queue_file(st->queue_dir, std::span<const CaptureEvent>(&e, 1)); !r) {
            log(LogLevel::Debug, kSpawnTarget, "Telemetry: failed to write sync event to disk: {}", r.error());
        }
    } catch (const std::exception&) {
        // Out of memory: the event is lost, the caller carries on.
    }
}

}  // namespace kova::sdk
