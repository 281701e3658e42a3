/*
 * Pins the wording of native errors in both directions: bridge text parsed into a NativeError, and
 * a NativeError printed for display. The two forms differ, so "usb_io: x" on the way in prints as
 * "USB I/O error: x". Text that matches no rule becomes Internal and keeps its full wording, while
 * a known prefix with a damaged body can still give its own kind with zero or empty fields.
 * Callers may depend on these strings, so a change of wording has to be made in the tables too.
 */
#include <gtest/gtest.h>

#include "kova/hand_native/error.hpp"

namespace kova::hand_native {
namespace {

using K = NativeError::Kind;

// One row of the parser table: the bridge text, the error it must give, and how that error prints.
// The last two are checked separately, so a fault in parsing can be told from one in printing.
struct ParseCase {
    std::string text;
    NativeError expected;
    std::string display;
};

// Builds the fallback error; rows pass the whole input, because an unmatched text is kept without
// trimming or cutting.
NativeError internal(std::string m) { return NativeError::with_message(K::Internal, std::move(m)); }

// Numbers are read leniently but never wrapped. In usb_not_found, 0x00483 gives 0483 and 0xAbCdz
// stops at the z and gives abcd, while 0x12345 does not fit 16 bits and gives 0. A timeout must be
// a whole unsigned 32-bit number with an optional plus sign: 4294967295 is kept, but 4294967296,
// 500ms and -1 all give 0. An unclosed serial counts as no serial, whereas Some("") is a present
// but empty one.
TEST(ParseNativeError, EveryRule) {
    // Prefixes are case-sensitive, and most need the blank after the colon: "usb_io:no blank"
    // falls through to Internal, but feature_unsupported accepts any number of blanks and keeps
    // trailing ones. Texts without a body must match exactly, so "usb_busy " with a trailing blank
    // is Internal. Firmware text is split at " < " and a third part is dropped, so "a < b < c"
    // gives a and b. Device lists are split at commas and trimmed with empty entries kept, so " A1
    // ,B2,, " gives four names. An unknown tactile status becomes Internal with a text of its own.
    const std::vector<ParseCase> cases = {
        // 1: usb_not_found
        {"usb_not_found: vid=0x0483 pid=0x2000 sn=None", NativeError::usb_not_found(0x0483, 0x2000, std::nullopt),
         "USB device not found (vid=0483, pid=2000, sn=None)"},
        {"usb_not_found: vid=0x0483 pid=0x5700 sn=Some(\"TG-01\")", NativeError::usb_not_found(0x0483, 0x5700, "TG-01"),
         "USB device not found (vid=0483, pid=5700, sn=Some(\"TG-01\"))"},
        {"usb_not_found: vid=0x0483 pid=0x2000 sn=Some(\"open", NativeError::usb_not_found(0x0483, 0x2000, std::nullopt),
         "USB device not found (vid=0483, pid=2000, sn=None)"},
        {"usb_not_found: vid=0x12345 pid=0x", NativeError::usb_not_found(0, 0, std::nullopt),
         "USB device not found (vid=0000, pid=0000, sn=None)"},
        {"usb_not_found: vid=0x00483 pid=0xAbCdz", NativeError::usb_not_found(0x0483, 0xABCD, std::nullopt),
         "USB device not found (vid=0483, pid=abcd, sn=None)"},
        {"usb_not_found: nothing here", NativeError::usb_not_found(0, 0, std::nullopt),
         "USB device not found (vid=0000, pid=0000, sn=None)"},
        {"usb_not_found: sn=Some(\"\")", NativeError::usb_not_found(0, 0, ""),
         "USB device not found (vid=0000, pid=0000, sn=Some(\"\"))"},
        // 2: usb_busy, exact only
        {"usb_busy", NativeError::of(K::UsbBusy), "USB device busy (already claimed by another process)"},
        {"usb_busy ", internal("usb_busy "), "internal native error: usb_busy "},
        {"USB_BUSY", internal("USB_BUSY"), "internal native error: USB_BUSY"},
        // 3: usb_io
        {"usb_io: Operation timed out while waiting for completion",
         NativeError::with_message(K::UsbIo, "Operation timed out while waiting for completion"),
         "USB I/O error: Operation timed out while waiting for completion"},
        {"usb_io:no blank", internal("usb_io:no blank"), "internal native error: usb_io:no blank"},
        // 4: timeout
        {"timeout: 500", NativeError::timeout(500), "operation timed out after 500ms"},
        {"timeout: +42", NativeError::timeout(42), "operation timed out after 42ms"},
        {"timeout: 4294967295", NativeError::timeout(4294967295u), "operation timed out after 4294967295ms"},
        {"timeout: 4294967296", NativeError::timeout(0), "operation timed out after 0ms"},
        {"timeout: 500ms", NativeError::timeout(0), "operation timed out after 0ms"},
        {"timeout: -1", NativeError::timeout(0), "operation timed out after 0ms"},
        {"timeout: ", NativeError::timeout(0), "operation timed out after 0ms"},
        {"timeout: +", NativeError::timeout(0), "operation timed out after 0ms"},
        // 5: init_failed
        {"init_failed: Failed to initialize hand: no response from device",
         NativeError::with_message(K::InitFailed, "Failed to initialize hand: no response from device"),
         "hand init failed: Failed to initialize hand: no response from device"},
        // 6: firmware_too_old
        {"firmware_too_old: 1.0.0 < 1.2.0", NativeError::firmware_too_old("1.0.0", "1.2.0"),
         "firmware too old: 1.0.0 < required 1.2.0"},
        {"firmware_too_old: 1.0.0", NativeError::firmware_too_old("1.0.0", ""), "firmware too old: 1.0.0 < required "},
        {"firmware_too_old: a < b < c", NativeError::firmware_too_old("a", "b"), "firmware too old: a < required b"},
        {"firmware_too_old:  < ", NativeError::firmware_too_old("", ""), "firmware too old:  < required "},
        // 7: invalid_arg
        {"invalid_arg: glove_get_device_info expects 4-byte revision buffers",
         NativeError::with_message(K::InvalidArg, "glove_get_device_info expects 4-byte revision buffers"),
         "invalid argument: glove_get_device_info expects 4-byte revision buffers"},
        // 8, 9
        {"tactile_connection_lost", NativeError::of(K::TactileConnectionLost), "tactile USB connection lost"},
        {"tactile_frame_timeout", NativeError::of(K::TactileFrameTimeout), "tactile frame timeout"},
        {"tactile_frame_timeout: x", internal("tactile_frame_timeout: x"), "internal native error: tactile_frame_timeout: x"},
        // 10: tactile_bad_status
        {"tactile_bad_status: Ok", NativeError::bad_status(TactileWireStatus::Ok), "tactile bad wire status: Ok"},
        {"tactile_bad_status: BadLength", NativeError::bad_status(TactileWireStatus::BadLength),
         "tactile bad wire status: BadLength"},
        {"tactile_bad_status: BadCrc", NativeError::bad_status(TactileWireStatus::BadCrc), "tactile bad wire status: BadCrc"},
        {"tactile_bad_status: UnknownCmd", NativeError::bad_status(TactileWireStatus::UnknownCmd),
         "tactile bad wire status: UnknownCmd"},
        {"tactile_bad_status: BadPayload", NativeError::bad_status(TactileWireStatus::BadPayload),
         "tactile bad wire status: BadPayload"},
        {"tactile_bad_status: badcrc", internal("unknown tactile status: badcrc"),
         "internal native error: unknown tactile status: badcrc"},
        {"tactile_bad_status: ", internal("unknown tactile status: "), "internal native error: unknown tactile status: "},
        // 11: tactile_multiple_devices
        {"tactile_multiple_devices:  A1 ,B2,, ", NativeError::multiple_devices({"A1", "B2", "", ""}),
         "multiple tactile devices on bus, specify sn: [\"A1\", \"B2\", \"\", \"\"]"},
        {"tactile_multiple_devices: ", NativeError::multiple_devices({""}), "multiple tactile devices on bus, specify sn: [\"\"]"},
        {"tactile_multiple_devices: a\"b, c\\d", NativeError::multiple_devices({"a\"b", "c\\d"}),
         "multiple tactile devices on bus, specify sn: [\"a\\\"b\", \"c\\\\d\"]"},
        // 12
        {"tactile_bootloader_invalid_magic", NativeError::of(K::TactileBootloaderInvalidMagic), "invalid bootloader magic"},
        // 13: feature_unsupported, no blank needed after the colon
        {"feature_unsupported:   effort", NativeError::with_message(K::FeatureUnsupported, "effort"),
         "feature unsupported by current firmware or platform: effort"},
        {"feature_unsupported:x ", NativeError::with_message(K::FeatureUnsupported, "x "),
         "feature unsupported by current firmware or platform: x "},
        {"feature_unsupported:", NativeError::with_message(K::FeatureUnsupported, ""),
         "feature unsupported by current firmware or platform: "},
        // 14: anything else
        {"boom", internal("boom"), "internal native error: boom"},
        {"", internal(""), "internal native error: "},
        {"Usb_io: x", internal("Usb_io: x"), "internal native error: Usb_io: x"},
    };
    for (const auto& c : cases) {
        // Adds the input text to a failure message, since the rows share the same two checks.
        SCOPED_TRACE(c.text);
        const auto e = parse_native_error(c.text);
        EXPECT_EQ(e, c.expected);
        EXPECT_EQ(e.to_string(), c.display);
    }
}

// Prints each kind directly, without the parser. This reaches kinds that no row of the parser
// table yields, such as SessionClosed and ControllerAlive.
TEST(NativeErrorText, EveryVariant) {
    // Serials are printed in quotes with inner quotes and backslashes escaped, so a"b\c comes out
    // as "a\"b\\c". An empty device list prints as [], unlike the parser's result for an empty
    // body, which holds one empty name and prints as [""].
    const std::vector<std::pair<NativeError, std::string>> cases = {
        {NativeError::usb_not_found(0x0483, 0x2000, "a\"b\\c"),
         "USB device not found (vid=0483, pid=2000, sn=Some(\"a\\\"b\\\\c\"))"},
        {NativeError::of(K::UsbBusy), "USB device busy (already claimed by another process)"},
        {NativeError::of(K::SessionClosed), "hand session is closed (device was disconnected)"},
        {NativeError::of(K::ControllerAlive), "cannot close hand session while a realtime controller is still alive"},
        {NativeError::with_message(K::UsbIo, "m"), "USB I/O error: m"},
        {NativeError::timeout(7), "operation timed out after 7ms"},
        {NativeError::with_message(K::InitFailed, "m"), "hand init failed: m"},
        {NativeError::firmware_too_old("1.0.0", "1.2.0"), "firmware too old: 1.0.0 < required 1.2.0"},
        {NativeError::with_message(K::FeatureUnsupported, "m"), "feature unsupported by current firmware or platform: m"},
        {NativeError::with_message(K::InvalidArg, "m"), "invalid argument: m"},
        {NativeError::of(K::TactileConnectionLost), "tactile USB connection lost"},
        {NativeError::of(K::TactileFrameTimeout), "tactile frame timeout"},
        {NativeError::bad_status(TactileWireStatus::UnknownCmd), "tactile bad wire status: UnknownCmd"},
        {NativeError::multiple_devices({}), "multiple tactile devices on bus, specify sn: []"},
        {NativeError::of(K::TactileBootloaderInvalidMagic), "invalid bootloader magic"},
        {NativeError::with_message(K::Internal, "m"), "internal native error: m"},
    };
    // One row per kind. The compiler does not notice a missing row, so a new kind needs a row here
    // and a higher count.
    ASSERT_EQ(cases.size(), 16u);
    for (const auto& [e, text] : cases) EXPECT_EQ(e.to_string(), text);
}

// Checks the step from bridge results to native results: a value passes through unchanged, while
// an error string goes through the same parsing rules as above and arrives as a typed kind.
TEST(NativeResultFromBridge, PassesOutputsAndParsesTexts) {
    auto ok = native_result_from_bridge(BridgeResult<int>(5));
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, 5);
    // Uses a void result, so the error path is also covered for calls that return no value. The
    // text "usb_busy" must arrive as UsbBusy, not as Internal holding the raw string.
    auto bad = native_result_from_bridge(BridgeResult<void>(std::unexpected(std::string("usb_busy"))));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, K::UsbBusy);
}

}  // namespace
}  // namespace kova::hand_native
