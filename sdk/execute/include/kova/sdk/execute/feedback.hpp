// The values that cross between the execute builder, its executors and the Python layer:
// typed scalars, progress records and the executors' context and result.
#pragma once

#include <cstdint>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kova/client/encode.hpp"
#include "kova/rt/sync.hpp"
#include "kova/sdk/device.hpp"
#include "kova/sdk/error.hpp"

namespace kova::sdk {

// One scalar in its postcard form with its scalar schema (1 u8, 2 u16, 3 u32, 9 f32, 11 bool, 12 String).
using TypedValue = client::TypedValue;
using TypedValueMap = std::map<std::string, TypedValue, std::less<>>;

TypedValue typed_u8(std::uint8_t v);
TypedValue typed_u16(std::uint16_t v);
TypedValue typed_u32(std::uint32_t v);
TypedValue typed_f32(float v);
TypedValue typed_bool(bool v);
TypedValue typed_str(std::string_view v);

// Each yields a value only when the key exists, carries the getter's schema and decodes whole.
std::optional<std::uint16_t> feedback_get_u16(const TypedValueMap& m, std::string_view key);
std::optional<std::uint32_t> feedback_get_u32(const TypedValueMap& m, std::string_view key);
std::optional<float> feedback_get_f32(const TypedValueMap& m, std::string_view key);
std::optional<bool> feedback_get_bool(const TypedValueMap& m, std::string_view key);
std::optional<std::string> feedback_get_string(const TypedValueMap& m, std::string_view key);

struct ExecuteFeedback {
    std::string operation;  // "calibrate" or "upgrade"
    TypedValueMap fields;   // a key set again replaces the older value
};

ExecuteFeedback execute_feedback_new(std::string_view operation);
ExecuteFeedback execute_feedback_with_str(ExecuteFeedback f, std::string_view key, std::string_view v);
ExecuteFeedback execute_feedback_with_u32(ExecuteFeedback f, std::string_view key, std::uint32_t v);
ExecuteFeedback execute_feedback_with_int(ExecuteFeedback f, std::string_view key, std::uint8_t v);
ExecuteFeedback execute_feedback_with_f32(ExecuteFeedback f, std::string_view key, float v);
ExecuteFeedback execute_feedback_with_bool(ExecuteFeedback f, std::string_view key, bool v);
// key = value and, with a range, key_min, key_max and key_error (how far value lies outside).
ExecuteFeedback execute_feedback_with_range(ExecuteFeedback f, std::string_view key, float v,
                                            std::optional<std::pair<float, float>> range);

using FeedbackCallback = std::shared_ptr<std::function<void(ExecuteFeedback)>>;

// The waits of the calibration session; tests shorten them.
struct CalibrateTiming {
    std::chrono::nanoseconds pose_deadline = std::chrono::seconds(120);
    std::chrono::nanoseconds hold = std::chrono::seconds(1);
    std::chrono::nanoseconds collect = std::chrono::seconds(1);
    std::chrono::nanoseconds feedback_interval = std::chrono::milliseconds(300);
    int fit_max_evaluations = 0;  // the fit's evaluation budget; 0: the library's own
    // A coil without a solved position for this long ends the collection: a dead coil, not the
    // wearer, and waiting out the pose deadline mends nothing. Shorter gaps (a cable moving, the
    // hand passing the transmitter) are waited out.
    std::chrono::nanoseconds coil_unmeasured_limit = std::chrono::seconds(5);
};

// The waits and limits of a firmware upgrade; tests shorten them.
struct UpgradeTiming {
    std::chrono::milliseconds chunk_timeout{1000};
    std::chrono::milliseconds erase_confirm{2000};     // the wait for the Erasing confirmation
    std::chrono::milliseconds erase_timeout{15000};
    std::chrono::milliseconds erase_reconnect{10000};  // the search after a drop during erase
    std::chrono::milliseconds poll_interval{2000};     // processing wait: between status polls
    std::chrono::milliseconds poll_timeout{2000};      // processing wait: one status GET
    std::chrono::milliseconds processing_idle_timeout{180000};  // processing wait: since the last progress
    std::chrono::milliseconds processing_timeout{900000};       // processing wait: the whole of it
    std::chrono::milliseconds reboot_settle{2000};
    std::chrono::milliseconds reboot_timeout{15000};
    std::chrono::milliseconds reconnect_interval{500};
    std::uint32_t max_chunk_retries = 3;
};

struct ExecuteContext {
    Device device;
    TypedValueMap params;
    rt::CancellationToken cancel;
    FeedbackCallback on_feedback;  // may be null
    CalibrateTiming calibrate_timing{};
    UpgradeTiming upgrade_timing{};
};

struct ExecuteOutput {
    std::string operation;
    std::string result_json;
};

using ExecuteResult = SdkResult<std::optional<ExecuteOutput>>;

}  // namespace kova::sdk
