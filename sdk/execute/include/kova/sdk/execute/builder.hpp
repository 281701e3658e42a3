// The single entry of a device's named operations: the long-running executors of the operation
// table ("upgrade", "calibrate") with their parameters checked, every other name a plain ACTION.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kova/rt/core.hpp"
#include "kova/sdk/execute/feedback.hpp"

namespace kova::sdk {

using ExecutorFuture = rt::Task<ExecuteResult>;
using ExecutorFactory = ExecutorFuture (*)(ExecuteContext);

struct OperationSpec {
    ExecutorFactory factory = nullptr;
    std::span<const std::string_view> allowed_params;
    std::span<const std::string_view> required_params;
    std::span<const std::uint8_t> device_types;  // empty: any device
};

std::optional<OperationSpec> find_operation_spec(std::string_view name);

ExecutorFuture new_calibrate_executor_future(ExecuteContext cx);
ExecutorFuture new_upgrade_executor_future(ExecuteContext cx);

// A client error as the SDK reports it.
SdkResult<> map_client_unit_result(std::expected<void, client::ClientError> r, std::string_view path);

// Validation happens before any device traffic; a rejected request sends nothing.
// `timing` and `upgrade_timing` reach the executors (tests shorten their waits).
ExecutorFuture run_execute_operation(Device device, std::string operation, TypedValueMap params,
                                     rt::CancellationToken cancel, FeedbackCallback on_feedback,
                                     CalibrateTiming timing = {}, UpgradeTiming upgrade_timing = {});

}  // namespace kova::sdk
