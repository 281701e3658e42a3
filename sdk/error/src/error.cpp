/*
 * Renders SDK errors as user-facing text and translates client-layer errors into SDK ones. write()
 * switches on the kind and reads the slots its factory filled, with small helpers for lists and
 * schema ids; to_string() is write() into a fresh string. into_sdk_error() maps each client kind
 * to an SDK kind where it has a match, and wraps the others as Internal with the client's full
 * text.
 */
#include "kova/sdk/error.hpp"

#include "kova/client/text.hpp"

namespace kova::sdk {

namespace {

// An empty list gives an empty string, which the callers' brackets turn into "[]".
std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += items[i];
    }
    return out;
}

// "0x" and lower-case hex digits, padded to six characters in all.
std::string schema_id(std::int64_t v) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string digits;
    // Takes the lowest hex digit each round and puts it in front: 0x212 gives "2", "12", then
    // "212", and the padding makes it "0212". For 0 the loop doesn't run and the padding alone
    // gives "0000".
    for (auto u = static_cast<std::uint16_t>(v); u != 0; u >>= 4) digits.insert(digits.begin(), kDigits[u & 0xF]);
    while (digits.size() < 4) digits.insert(digits.begin(), '0');
    return "0x" + digits;
}

}  // namespace

// Any value other than Left reads "right", including one cast from an out-of-range number.
std::string_view to_string(Handedness h) noexcept { return h == Handedness::Left ? "left" : "right"; }

void SdkError::write(std::string& out) const {
    using client::format;
    // Each kind returns from its own case and there is no default, so a compiler with switch
    // warnings can point out a kind that was added without a text.
    switch (kind_) {
    case Kind::DeviceNotFound:
        out += "Device not found";
        // An empty reason gives the same text as the bare kind, without a dangling colon.
        if (!a_.empty()) out += ": " + a_;
        return;
    case Kind::DeviceMismatch:
        out += format("Device mismatch: expected {} device, missing resource '{}'", a_, b_);
        return;
    case Kind::AmbiguousPath:
        out += format("Ambiguous path '{}': multiple devices connected [{}]. Use '/device_name/...' format or "
                      "operate via KovaDevice handle.",
                      a_, joined(list_));
        return;
    case Kind::InvalidPath: out += format("Invalid path format '{}': {}", a_, b_); return;
    case Kind::PathNotFound: out += format("Path not found: {}", a_); return;
    case Kind::SchemaMismatch:
        out += format("Schema mismatch at '{}': expected {}, got {}", a_, schema_id(n1_), schema_id(n2_));
        return;
    case Kind::ProfileRequired: out += format("Profile required for '{}': {}", a_, b_); return;
    case Kind::DependencyNotMet:
        out += format("Dependency not met for virtual resource '{}': missing '{}'", a_, b_);
        return;
    case Kind::Algorithm: out += format("Algorithm error: {}", a_); return;
    case Kind::Disconnected: out += "Device disconnected"; return;
    case Kind::ConnectionTimeout:
        out += "Connection timeout - please check: 1) Device IP is reachable (same subnet) 2) Device static IP "
               "configuration 3) Firewall settings";
        return;
    case Kind::OperationTimeout: out += "Operation timeout - device not responding"; return;
    case Kind::Serialization: out += "Serialization error"; return;
    case Kind::Deserialization: out += format("Deserialization error: {}", a_); return;
    case Kind::NoData: out += "No data available"; return;
    case Kind::StreamClosed: out += "Stream closed"; return;
    case Kind::Unsupported: out += format("Unsupported operation: {}", a_); return;
    case Kind::InvalidDeviceName: out += format("Invalid device name '{}': {}", a_, b_); return;
    case Kind::AccessDenied:
        out += format("Access denied for '{}': resource does not support {} operation", a_, b_);
        return;
    case Kind::ClockJump:
        out += format("Client wall clock jumped during sync: utc_delta={}us, mono_delta={}us", n1_, n2_);
        return;
    case Kind::InvalidConfig: out += format("Invalid configuration: {}", a_); return;
    case Kind::Internal: out += format("Internal error: {}", a_); return;
    case Kind::UpgradeInProgress:
        out += format("Upgrade already in progress for device '{}'. Please wait for the current upgrade to complete.",
                      a_);
        return;
    case Kind::Execute:
        // Four digits is a minimum, not a limit: 5 prints as 0x0005 and 0x12345 in full. Unlike
        // schema ids, these digits are upper case.
        out += format("Execute error [{}] (0x{:04X}): {}", a_, static_cast<std::uint32_t>(n1_), b_);
        return;
    case Kind::MultipleDevicesFound:
        // The sdk:: prefix is needed because the member to_string() hides the namespace function
        // of that name inside this class.
        out += format("Multiple {} devices found via scan: [{}]. Connect by SN explicitly to disambiguate.",
                      sdk::to_string(static_cast<Handedness>(n1_)), joined(list_));
        return;
    case Kind::SessionExists:
        out += "Session already exists on device (another session is active; disconnect and retry after the "
               "heartbeat timeout)";
        return;
    }
}

std::string SdkError::to_string() const {
    std::string out;
    write(out);
    return out;
}

SdkError into_sdk_error(client::ClientError e) {
    using CK = client::ClientError::Kind;
    using K = SdkError::Kind;
    // A case that returns has found its SDK kind; one that breaks goes on to the Internal fallback
    // at the end.
    switch (e.kind()) {
    case CK::Protocol:
        // Matches part of the text, so "Device returned error: Session already exists (0x0013)"
        // counts too. The match is case-sensitive: "session already exists" ends as Internal.
        if (e.text().find("Session already exists") != std::string::npos) return SdkError::of(K::SessionExists);
        break;
    case CK::Session:
        if (e.session_error().kind == client::SessionError::Kind::AlreadyExists) return SdkError::of(K::SessionExists);
        // A device's session is established at connect; one that no longer is has been disconnected.
        if (e.session_error().kind == client::SessionError::Kind::NotEstablished) return SdkError::of(K::Disconnected);
        break;
    case CK::DeviceNotFound:
    // The serial number the client error may carry is dropped here, so the text is the plain
    // "Device not found".
    case CK::SnNotFound: return SdkError::of(K::DeviceNotFound);
    case CK::ConnectionTimeout: return SdkError::of(K::ConnectionTimeout);
    case CK::OperationTimeout: return SdkError::of(K::OperationTimeout);
    case CK::Disconnected: return SdkError::of(K::Disconnected);
    // The path comes first here, while the client's own factory takes it last.
    case CK::SchemaMismatch: return SdkError::schema_mismatch(e.text(), e.expected(), e.actual());
    case CK::PathNotFound: return SdkError::path_not_found(e.text());
    case CK::DeserializeError: return SdkError::deserialization("from client");
    case CK::SerializeError: return SdkError::of(K::Serialization);
    case CK::NoData: return SdkError::of(K::NoData);
    case CK::ClockJump: return SdkError::clock_jump(e.utc_delta_us(), e.mono_delta_us());
    case CK::InvalidConfig: return SdkError::invalid_config(e.text());
    case CK::Unsupported: return SdkError::unsupported(e.text());
    // These kinds become Internal even where the SDK has a kind of the same name, such as
    // InvalidPath, so callers can't tell them apart by kind() after the conversion.
    case CK::Transport:
    case CK::MultipleDevicesFound:
    case CK::InvalidPath:
    case CK::CurrentThreadRuntimeNotSupported:
    case CK::Lagged: break;
    }
    // Uses the client's whole rendered text, its own prefix included, so a transport error reads
    // "Internal error: Transport error: ...".
    return SdkError::internal(e.to_string());
}

}  // namespace kova::sdk
