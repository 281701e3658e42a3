// The tactile glove module (24 x 32 pressure cells on a USB serial link).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace vedozuvicpp::tactile {

struct Frame {
    std::uint8_t handedness = 0;  // 0 left, 1 right
    std::uint16_t sequence = 0;
    std::uint32_t timestamp_ms = 0;
    float pressure[24][32] = {};
};

struct DeviceInfo {
    std::string serial;
    std::array<std::uint8_t, 4> hw_revision{};
    std::array<std::uint8_t, 4> fw_version{};
};

struct Diagnostics {
    std::uint32_t uptime_ms = 0;
    std::uint64_t frame_count = 0;
    std::uint32_t crc_err_count = 0;
    std::uint32_t dropout_count = 0;
    std::uint32_t usb_reset_count = 0;
};

// A failed exchange; status is the wire status byte the module answered with
// (0 Ok, 16 BadLength, 17 BadCrc, 18 UnknownCmd, 19 BadPayload).
class Error : public std::runtime_error {
public:
    Error(std::uint8_t status, const std::string& what) : std::runtime_error(what), status_(status) {}
    std::uint8_t status() const noexcept { return status_; }

private:
    std::uint8_t status_;
};

class NotConnectedError : public Error {
public:
    NotConnectedError() : Error(0, "tactile glove not connected") {}
};
class ResponseTimeoutError : public Error {
public:
    ResponseTimeoutError() : Error(0, "tactile glove response timeout") {}
};
class DisconnectedDuringRequestError : public Error {
public:
    DisconnectedDuringRequestError() : Error(0, "tactile glove disconnected during request") {}
};
class ConnectionLostError : public Error {
public:
    ConnectionLostError() : Error(0, "tactile glove connection lost") {}
};

class Glove {
public:
    using FrameCallback = std::function<void(const Frame&)>;

    explicit Glove(const char* serial);  // null: the only glove on the bus
    ~Glove();                            // stops streaming and joins the streaming thread
    Glove(const Glove&) = delete;
    Glove& operator=(const Glove&) = delete;

    bool connect();
    // Frames go to the callback on the library's streaming thread.
    void start_streaming(FrameCallback callback);
    // Returns once the streaming thread has ended; no callback runs afterwards.
    void stop_streaming();
    DeviceInfo get_device_info();
    std::uint8_t get_handedness();
    Diagnostics get_diagnostics();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace vedozuvicpp::tactile
