// The example device's one derived stream "example": a text per "test_sub" sample.
#pragma once

#include "kova/sdk/virtual_handler.hpp"

namespace kova::sdk::example {

inline constexpr std::string_view kExampleLog = "kova_sdk::devices::example";

SdkResult<SampleReceiver> new_example_handler(SampleReceiver input, ParamStorePtr store, DepParams dep_params,
                                              const rt::Handle& runtime);

}  // namespace kova::sdk::example
