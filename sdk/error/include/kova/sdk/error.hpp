// The SDK layer's one error type: every SDK operation gives its value or one SdkError, whose
// text is what Python users see as the KovaException message.
#pragma once

#include <cstdint>
#include <expected>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "kova/client/errors.hpp"

namespace kova::sdk {

// The numeric values matter: multiple_devices_found keeps the hand as a number, and write() casts
// it back to choose "left" or "right".
enum class Handedness : std::uint8_t { Left = 0, Right = 1 };
std::string_view to_string(Handedness h) noexcept;

// A kind tag plus a few general slots (two texts, a list, two numbers) whose meaning depends on
// the kind. The named factories fill the slots and write() reads them back, so a new kind needs
// its factory and its case in write() to agree on which slot holds what.
class SdkError {
public:
    enum class Kind : std::uint8_t {
        DeviceNotFound, DeviceMismatch, AmbiguousPath, InvalidPath, PathNotFound, SchemaMismatch,
        ProfileRequired, DependencyNotMet, Algorithm, Disconnected, ConnectionTimeout, OperationTimeout,
        Serialization, Deserialization, NoData, StreamClosed, Unsupported, InvalidDeviceName, AccessDenied,
        ClockJump, InvalidConfig, Internal, UpgradeInProgress, Execute, MultipleDevicesFound, SessionExists,
    };

    // Leaves all the slots empty or zero, which suits kinds whose text is fixed. For a kind with
    // details, the text would show blanks or zeros in their place.
    static SdkError of(Kind k) { SdkError e; e.kind_ = k; return e; }
    // "Device not found: <why>", for a device looked for by what names it.
    static SdkError device_not_found(std::string why) { return one(Kind::DeviceNotFound, std::move(why)); }
    static SdkError device_mismatch(std::string expected, std::string resource) {
        return two(Kind::DeviceMismatch, std::move(expected), std::move(resource));
    }
    // The list may be empty; the text then shows "[]".
    static SdkError ambiguous_path(std::string path, std::vector<std::string> devices) {
        auto e = one(Kind::AmbiguousPath, std::move(path)); e.list_ = std::move(devices); return e;
    }
    static SdkError invalid_path(std::string path, std::string reason) {
        return two(Kind::InvalidPath, std::move(path), std::move(reason));
    }
    static SdkError path_not_found(std::string path) { return one(Kind::PathNotFound, std::move(path)); }
    // Both ids are widened without loss into the signed number slots and narrowed again when
    // written: 0x212 is held as 530 and printed as "0x0212".
    static SdkError schema_mismatch(std::string path, std::uint16_t expected, std::uint16_t actual) {
        auto e = one(Kind::SchemaMismatch, std::move(path)); e.n1_ = expected; e.n2_ = actual; return e;
    }
    static SdkError profile_required(std::string path, std::string reason) {
        return two(Kind::ProfileRequired, std::move(path), std::move(reason));
    }
    static SdkError dependency_not_met(std::string resource, std::string missing) {
        return two(Kind::DependencyNotMet, std::move(resource), std::move(missing));
    }
    static SdkError algorithm(std::string m) { return one(Kind::Algorithm, std::move(m)); }
    static SdkError deserialization(std::string m) { return one(Kind::Deserialization, std::move(m)); }
    static SdkError unsupported(std::string m) { return one(Kind::Unsupported, std::move(m)); }
    static SdkError invalid_device_name(std::string name, std::string reason) {
        return two(Kind::InvalidDeviceName, std::move(name), std::move(reason));
    }
    // operation: "GET", "SET", "SUB", "PUB" or "ACTION".
    static SdkError access_denied(std::string path, std::string_view operation) {
        // The view is copied into an owned string, so the error may outlive the caller's text.
        return two(Kind::AccessDenied, std::move(path), std::string(operation));
    }
    // The deltas are signed and keep their sign in the text, for example -5 gives
    // "utc_delta=-5us".
    static SdkError clock_jump(std::int64_t utc_delta_us, std::int64_t mono_delta_us) {
        auto e = of(Kind::ClockJump); e.n1_ = utc_delta_us; e.n2_ = mono_delta_us; return e;
    }
    static SdkError invalid_config(std::string m) { return one(Kind::InvalidConfig, std::move(m)); }
    static SdkError internal(std::string m) { return one(Kind::Internal, std::move(m)); }
    static SdkError upgrade_in_progress(std::string device) { return one(Kind::UpgradeInProgress, std::move(device)); }
    static SdkError execute(std::string operation, std::uint32_t code, std::string message) {
        // Here text() is the operation and detail() the message; the code sits in n1_, where each
        // 32-bit unsigned value fits.
        auto e = two(Kind::Execute, std::move(operation), std::move(message)); e.n1_ = code; return e;
    }
    static SdkError multiple_devices_found(Handedness h, std::vector<std::string> sns) {
        // The hand travels as a number, Right as 1, to share the slot that other kinds use for ids
        // and deltas.
        auto e = of(Kind::MultipleDevicesFound); e.n1_ = static_cast<std::int64_t>(h); e.list_ = std::move(sns);
        return e;
    }

    Kind kind() const noexcept { return kind_; }
    // First and second text field in the order the text writes them (path, message, device, ...).
    const std::string& text() const noexcept { return a_; }
    // Empty for kinds built with a single text or none. The numbers have no accessor, so outside
    // the class they show only in the text and in comparisons.
    const std::string& detail() const noexcept { return b_; }
    const std::vector<std::string>& list() const noexcept { return list_; }

    // Appends to `out` and keeps what it already holds.
    void write(std::string& out) const;
    std::string to_string() const;
    friend std::ostream& operator<<(std::ostream& os, const SdkError& e) { return os << e.to_string(); }
    // Compares kind, texts, list and numbers alike. Slots a kind doesn't use stay at their
    // defaults, so they don't make equal errors differ.
    friend bool operator==(const SdkError&, const SdkError&) = default;

private:
    static SdkError one(Kind k, std::string a) { auto e = of(k); e.a_ = std::move(a); return e; }
    static SdkError two(Kind k, std::string a, std::string b) { auto e = one(k, std::move(a)); e.b_ = std::move(b); return e; }
    Kind kind_ = Kind::Internal;
    std::string a_, b_;
    std::vector<std::string> list_;
    // Schema ids, clock deltas, an execute code or a handedness, depending on the kind.
    std::int64_t n1_ = 0, n2_ = 0;
};

// With the default, SdkResult<> serves operations that return no value but can still fail.
template <class T = void>
using SdkResult = std::expected<T, SdkError>;

// The one conversion of client-layer errors into SDK errors.
SdkError into_sdk_error(client::ClientError e);

}  // namespace kova::sdk
