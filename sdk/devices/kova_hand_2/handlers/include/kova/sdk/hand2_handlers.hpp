// The second-generation hand's derived topics "joint_states" and "joint_diagnostics", both
// computed from its "realtime_stream".
#pragma once

#include "kova/sdk/virtual_handler.hpp"

namespace kova::sdk::hand2 {

inline constexpr std::string_view kHand2HandlersLog = "kova_sdk::devices::kova_hand_2::handlers";

SdkResult<SampleReceiver> hand2_joint_states_factory(SampleReceiver input, ParamStorePtr store, DepParams dep_params,
                                                     const rt::Handle& runtime);
SdkResult<SampleReceiver> hand2_joint_diagnostics_factory(SampleReceiver input, ParamStorePtr store,
                                                          DepParams dep_params, const rt::Handle& runtime);

// One frame's conversion (nullopt: the sample is not a RealtimeStreamFrame, logged).
std::optional<EncodedSample> joint_states_step(const EncodedSample& in);
std::optional<EncodedSample> joint_diagnostics_step(const EncodedSample& in);

}  // namespace kova::sdk::hand2
