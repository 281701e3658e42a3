// Handler factories of the glove's derived streams. Each is wired into the glove table
// (sdk/subscription_hub/src/virtual_resource_defs.cpp) by its own `.factory =` line, which
// stays empty until the factory is defined; see kova/sdk/virtual_handler.hpp for the contract.
#pragma once

#include "kova/sdk/virtual_handler.hpp"

namespace kova::sdk::glove {

#define KOVA_GLOVE_FACTORY(name) \
    SdkResult<SampleReceiver> name(SampleReceiver input, ParamStorePtr store, DepParams dep_params, const rt::Handle& runtime)

KOVA_GLOVE_FACTORY(new_emf_poses_handler);
KOVA_GLOVE_FACTORY(new_tf_static_handler);
KOVA_GLOVE_FACTORY(new_imu_data_handler);  // the six imu_data/<finger> rows
KOVA_GLOVE_FACTORY(new_tip_poses_handler);
KOVA_GLOVE_FACTORY(new_hand_joint_angles_handler);
KOVA_GLOVE_FACTORY(new_hand_skeleton_handler);
KOVA_GLOVE_FACTORY(new_tactile_zones_cache_handler);
KOVA_GLOVE_FACTORY(new_tactile_point_cloud_handler);
KOVA_GLOVE_FACTORY(new_tactile_residual_handler);
KOVA_GLOVE_FACTORY(new_tactile_binary_handler);
KOVA_GLOVE_FACTORY(new_tf_handler);

#undef KOVA_GLOVE_FACTORY

}  // namespace kova::sdk::glove
