// Device logs: capture of the "log" stream's frames into the daily binary file, and their decoding
// with the firmware's deferred-format table into "[dev] [Level] msg" records on target device_log.
// The capture is a plain function over payloads; the device object feeds it from its stream.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kova/defmt/decoder.hpp"
#include "kova/rt/core.hpp"

namespace kova::sdk {

struct LogEntry {
    std::string level;  // "Trace" .. "Error", or empty
    std::string message;
    std::uint64_t timestamp_ms = 0;
};

struct LogDecoderError {
    enum class Kind : std::uint8_t { ReadFailed, ParseFailed, NoLogTable, RzcobsFailed, FrameDecodeFailed, LockPoisoned };
    Kind kind;
    std::string text;
};

using LogDecoder = defmt::Table;
std::expected<LogDecoder, LogDecoderError> load_log_decoder(const std::filesystem::path& elf);

// A receiver of decoded entries; keeps the newest 256 it has not taken.
class LogReceiver {
public:
    std::optional<LogEntry> try_recv();

private:
    friend class LogHub;
    std::mutex mu_;
    std::deque<LogEntry> q_;
};

class LogHub {
public:
    static constexpr std::size_t kReplay = 128;
    static constexpr std::size_t kChannel = 256;
    std::shared_ptr<LogReceiver> subscribe();
    // Keeps the entry for replay and sends it; returns the number of live receivers reached.
    std::size_t publish(const LogEntry& e);
    std::vector<LogEntry> replay() const;
    void clear_replay();

private:
    mutable std::mutex mu_;
    std::deque<LogEntry> replay_;
    std::vector<std::weak_ptr<LogReceiver>> receivers_;
};

// Set once; the device-log task leaves its loop at its next wait.
using LogTaskToken = std::shared_ptr<std::atomic<bool>>;

// One per device serial number for the life of the process.
struct DeviceLogState {
    std::filesystem::path log_dir;
    std::mutex decoder_mu;
    std::optional<LogDecoder> decoder;
    LogHub hub;
    std::mutex task_mu;
    LogTaskToken task_cancel;
};

std::shared_ptr<DeviceLogState> device_log_state(const std::string& serial_number);
void reset_log_state(DeviceLogState& st);

// Type code and firmware version of a device: the first 4 bytes of the serial number when they
// are whole characters (else "UNKN"); without device information "UNKN" and "0.0.0".
struct DeviceIdent {
    std::string serial_number;
    std::string firmware_version;
};
std::pair<std::string, std::string> log_type_and_version(const std::optional<DeviceIdent>& info);

// A symbol file is loaded whole; a service answer past this is refused or cut off, never kept.
inline constexpr std::uint64_t kMaxSymbolFileBytes = 256ull << 20;
// The service's firmware list is a short JSON array.
inline constexpr std::uint64_t kMaxServiceListBytes = 4ull << 20;

// Where symbol files come from: the cache root and the firmware service (empty: no request).
struct SymbolFileSource {
    std::filesystem::path cache_root;
    std::string service_base;
    long connect_timeout_ms = 10'000;
    long request_timeout_ms = 60'000;
    std::uint64_t max_elf_bytes = kMaxSymbolFileBytes;
    std::uint64_t max_list_bytes = kMaxServiceListBytes;
    // <home>/.kova/elf and the KOVA_FIRMWARE_SERVICE setting.
    static SymbolFileSource from_environment();
};

struct ElfDownloadError {
    enum class Kind : std::uint8_t { Network, NotAvailable, DownloadFailed, Io, NoFirmware, NoElf };
    Kind kind = Kind::Network;
    std::string type, version, id, path, io;
    long status = 0;
    std::string text() const;
};
// Lists the service's firmware for the type code, then fetches the symbol file of the entry whose
// version matches into `target` (streamed to a temporary file beside it, then renamed). An answer
// announced or grown past the source's bound is a network error and leaves nothing behind.
std::expected<std::filesystem::path, ElfDownloadError> fetch_firmware_elf(const SymbolFileSource& src,
                                                                          const std::string& type,
                                                                          const std::string& version,
                                                                          const std::filesystem::path& target);

// One capture: what the device-log task owns.
class DeviceLogCapture {
public:
    // Opens the day's file in the state's log directory (failure: warn, frames still decoded)
    // and logs the start line.
    DeviceLogCapture(std::string device_name, const std::optional<DeviceIdent>& info,
                     std::shared_ptr<DeviceLogState> state, SymbolFileSource source);
    ~DeviceLogCapture();
    DeviceLogCapture(const DeviceLogCapture&) = delete;
    DeviceLogCapture& operator=(const DeviceLogCapture&) = delete;

    // One sample of the "log" stream.
    void on_payload(std::span<const std::uint8_t> payload);
    // A well-formed frame: symbol file once, then decoding. The symbol file is looked for on a
    // symbol-file thread; frames that come meanwhile wait here (the newest kWaitingFrames) and are
    // decoded once it is done.
    void handle_log_frame(std::uint64_t timestamp_ms, std::span<const std::uint8_t> data);
    // Decodes the waiting frames once the symbol-file look-up has ended; the task calls it on
    // every pass.
    void poll_symbol_file();
    // Blocks until the look-up has ended (tests; never on a runtime worker). False on time-out.
    bool wait_symbol_file(std::chrono::milliseconds limit = std::chrono::seconds(30));
    static constexpr std::size_t kWaitingFrames = 1024;
    static constexpr std::size_t kWaitingBytes = 4u << 20;

    const std::filesystem::path& file_path() const { return file_path_; }
    const std::string& type_code() const { return type_; }
    const std::string& firmware_version() const { return version_; }

private:
    void decode(std::uint64_t timestamp_ms, std::span<const std::uint8_t> data);
    std::string name_, type_, version_;
    std::shared_ptr<DeviceLogState> state_;
    SymbolFileSource source_;
    std::filesystem::path file_path_;
    int fd_ = -1;
    std::uint64_t frames_ = 0;
    bool symbol_file_tried_ = false;
    std::shared_ptr<std::atomic<bool>> looking_up_;  // set true by the look-up when it has ended
    std::deque<std::pair<std::uint64_t, std::vector<std::uint8_t>>> waiting_;
    std::size_t waiting_bytes_ = 0;
    std::uint64_t dropped_ = 0;
};

// The device log's calls that may block (files, network, name look-ups, sleeps), by function, and
// the thread each runs on. A runtime worker runs only the "task" rows: one open of the day's file
// per task and one local append per frame. tests/read/test_device_log_blocking.py reads this
// table: a blocking call in a function of the device log or the subscription hub that is missing
// here fails it.
struct BlockingPlace {
    std::string_view function;
    std::string_view file;
    std::string_view runs_on;
};
inline constexpr BlockingPlace kDeviceLogBlockingPlaces[] = {
    {"http_get", "sdk/log/src/device_log.cpp", "symbol-file thread"},
    {"fetch_to_temp", "sdk/log/src/device_log.cpp", "symbol-file thread"},
    {"TempFile::~TempFile", "sdk/log/src/device_log.cpp", "symbol-file thread"},
    {"rename_into", "sdk/log/src/device_log.cpp", "symbol-file thread"},
    {"fetch_firmware_elf", "sdk/log/src/device_log.cpp", "symbol-file thread"},
    {"look_up_symbol_file", "sdk/log/src/device_log.cpp", "symbol-file thread"},
    {"load_log_decoder", "sdk/log/src/device_log.cpp", "symbol-file thread; set_device_log_elf's worker"},
    {"DeviceLogCapture::wait_symbol_file", "sdk/log/src/device_log.cpp", "tests only"},
    {"DeviceLogCapture::DeviceLogCapture", "sdk/log/src/device_log.cpp", "task: opens the day's file once"},
    {"DeviceLogCapture::~DeviceLogCapture", "sdk/log/src/device_log.cpp", "task: closes the day's file"},
    {"write_all", "sdk/log/src/device_log.cpp", "task: one append of at most 64 KiB per frame"},
    {"set_device_log_elf", "sdk/device/src/device_log_task.cpp", "the caller's thread (off the interpreter lock)"},
};

// The device's "log" subscription as the task sees it.
struct LogStreamItem {
    enum class Kind : std::uint8_t { Sample, Closed, Error } kind = Kind::Sample;
    std::vector<std::uint8_t> payload;
    std::string error;  // Error: the receive error's text (e.g. lagging)
};
class LogStream {
public:
    virtual ~LogStream() = default;
    // The next item, or none when `wait` passed without one. Awaited, so the task waiting for a
    // device's log holds no runtime worker.
    virtual rt::Task<std::optional<LogStreamItem>> next(std::chrono::milliseconds wait) = 0;
};

// A new task token: stored in the state, the previous task's token cancelled, replay emptied.
LogTaskToken begin_device_log_task(DeviceLogState& st);

// The task's loop over an open subscription: captures every sample until the token is cancelled
// or the stream closes.
rt::Task<void> run_device_log_stream(std::string device_name, std::optional<DeviceIdent> info,
                                     std::shared_ptr<DeviceLogState> state, SymbolFileSource source,
                                     LogStream& stream, LogTaskToken token);

// Control characters as \n, \r, \t, \xNN, so a device line stays one line.
std::string escape_control(std::string_view s);

}  // namespace kova::sdk
