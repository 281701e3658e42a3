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

// Where symbol files come from: the cache root and the firmware service (empty: no request).
struct SymbolFileSource {
    std::filesystem::path cache_root;
    std::string service_base;
    long connect_timeout_ms = 10'000;
    long request_timeout_ms = 60'000;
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
// version matches into `target` (through a temporary file and a rename).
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
    // A well-formed frame: symbol file once, then decoding.
    void handle_log_frame(std::uint64_t timestamp_ms, std::span<const std::uint8_t> data);

    const std::filesystem::path& file_path() const { return file_path_; }
    const std::string& type_code() const { return type_; }
    const std::string& firmware_version() const { return version_; }

private:
    void load_symbol_file();
    std::string name_, type_, version_;
    std::shared_ptr<DeviceLogState> state_;
    SymbolFileSource source_;
    std::filesystem::path file_path_;
    int fd_ = -1;
    std::uint64_t frames_ = 0;
    bool symbol_file_tried_ = false;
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
