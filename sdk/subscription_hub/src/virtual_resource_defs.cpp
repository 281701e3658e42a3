/*
 * Defines, per device type, the resources computed on the host: their dependencies, permitted
 * operations, handler factory and output schema. Each table is built once on first use and then
 * stays for the life of the program, so pointers to its rows remain valid. Lookups go through
 * virtual_resource_defs, which asks a replacement source if one is set and the built-in tables
 * otherwise. A row takes effect when something subscribes to its name: the hub resolves the
 * dependencies, which may be other rows, and then calls the factory.
 */
#include <atomic>

#include "kova/sdk/example_handler.hpp"
#include "kova/sdk/glove_handlers.hpp"
#include "kova/sdk/hand2_handlers.hpp"
#include "kova/sdk/subscription_hub.hpp"

// Rows name only the fields they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kova::sdk {

namespace {

using A = ResourceAccess;
// The rows copy these vectors, so a table must not be asked for before this file's own statics are
// initialised.
const std::vector<ResourceAccess> kParam{A::Get, A::Set};
const std::vector<ResourceAccess> kSub{A::Sub};

// Builds a row that can be read and written but not subscribed to: it has no factory and no
// dependencies. As a dependency of another row, its value is read once from the parameter store
// when that row's record is built.
VirtualResourceDef param(std::string_view name, std::uint16_t schema, bool internal = false) {
    return VirtualResourceDef{.name = name, .operations = kParam, .output_schema_id = schema, .internal = internal};
}

// The glove (type 1). Each stream row keeps its `.factory =` on a line of its own, so a handler
// is wired in by replacing `{}` with its factory on that one line.
const std::vector<VirtualResourceDef>& glove_table() {
    static const std::vector<VirtualResourceDef> t = [] {
        std::vector<VirtualResourceDef> v;
        v.push_back(param("visualization.waist_to_wrist_offset.position", 0x15));
        v.push_back(param("visualization.waist_to_wrist_offset.rpy", 0x15));
        v.push_back(param("calibration.hand_model_path", 0x0C));
        v.push_back(param("calibration.hand_profile", 0x0C));
        v.push_back(param("calibration.hand_model_paths.vedozuvi", 0x0C));
        v.push_back(param("calibration.hand_model_paths.vedozuvi2", 0x0C));
        v.push_back(param("calibration.tip_offsets", 0x15));
        v.push_back(param("hand_model_content", 0x0C));
        v.push_back(param("algorithms.tactile_binary.sensitivity", 0x0A));
        v.push_back(param("algorithms.tactile_binary.model_dir", 0x0C, true));
        v.push_back(param("algorithms.emf_poses.rate_divider", 0x08));
        // The order of the dependencies matters: the first one that resolves to a stream becomes
        // the handler's input, while those read as plain values reach the factory as parameters
        // keyed by name.
        v.push_back({.name = "emf_poses",
                     .dependencies = {"emf_raw_data", "emf_calib_data", "hand_side"},
                     .operations = kSub,
                     .factory = glove::new_emf_poses_handler,
                     .output_schema_id = 0x8001});
        // Without a factory and without Sub in its operations, this row cannot be subscribed to:
        // the typed path rejects the missing operation, the untyped path the missing factory.
        v.push_back({.name = "upgrade",
                     .dependencies = {"upgrade_data", "upgrade_status", "upgrade_control"},
                     .operations = {A::Action},
                     .output_schema_id = 0,
                     .internal = true});
        // A global row can also be subscribed to without naming a device, in which case the
        // streams of the devices offering it are merged into one channel.
        v.push_back({.name = "tf_static",
                     .dependencies = {"hand_side"},
                     .operations = kSub,
                     .factory = glove::new_tf_static_handler,
                     .output_schema_id = 0x8004,
                     .global = true,
                     .period_ms = 1000});
        // Gives each sensor its own row over the raw stream of the same suffix, so imu_data/thumb
        // reads imu_raw/thumb. Only the first pair spells out its type, from which the list's
        // element type is deduced. The names view string literals, so they outlive the loop.
        for (auto [name, raw] : {std::pair<std::string_view, std::string_view>{"imu_data/palm", "imu_raw/palm"},
                                 {"imu_data/thumb", "imu_raw/thumb"},
                                 {"imu_data/index", "imu_raw/index"},
                                 {"imu_data/middle", "imu_raw/middle"},
                                 {"imu_data/ring", "imu_raw/ring"},
                                 {"imu_data/pinky", "imu_raw/pinky"}}) {
            v.push_back({.name = name,
                         .dependencies = {raw},
                         .operations = kSub,
                         .factory = glove::new_imu_data_handler,
                         .output_schema_id = 0x105});
        }
        // Depends on a row defined further down. That works because dependencies are looked up by
        // name at subscription time, so row order is free.
        v.push_back({.name = "tip_poses",
                     .dependencies = {"hand_joint_angles", "hand_side"},
                     .operations = kSub,
                     .factory = glove::new_tip_poses_handler,
                     .output_schema_id = 0x8003});
        v.push_back({.name = "hand_joint_angles",
                     .dependencies = {"emf_poses", "hand_side"},
                     .operations = kSub,
                     .factory = glove::new_hand_joint_angles_handler,
                     .output_schema_id = 0x8005});
        v.push_back({.name = "hand_skeleton",
                     .dependencies = {"hand_joint_angles", "hand_side"},
                     .operations = kSub,
                     .factory = glove::new_hand_skeleton_handler,
                     .output_schema_id = 0x8006});
        v.push_back({.name = "tactile_zones_cache",
                     .dependencies = {"tactile_zones"},
                     .operations = kSub,
                     .factory = glove::new_tactile_zones_cache_handler,
                     .output_schema_id = 0x102,
                     .internal = true});
        // One subscription here builds a chain of records: hand_skeleton needs hand_joint_angles,
        // which needs emf_poses. Rows must not form a loop; the hub reports one as an error when
        // it is subscribed to.
        v.push_back({.name = "tactile_point_cloud",
                     .dependencies = {"hand_skeleton", "tactile_zones_cache", "hand_side"},
                     .operations = kSub,
                     .factory = glove::new_tactile_point_cloud_handler,
                     .output_schema_id = 0x8007});
        v.push_back({.name = "tactile_residual",
                     .dependencies = {"tactile", "hand_joint_angles"},
                     .operations = kSub,
                     .factory = glove::new_tactile_residual_handler,
                     .output_schema_id = 0x8102});
        v.push_back({.name = "tactile_binary",
                     .dependencies = {"tactile_residual"},
                     .operations = kSub,
                     .factory = glove::new_tactile_binary_handler,
                     .output_schema_id = 0x8101});
        // Shares its schema id with tf_static but is driven by another row, imu_data/palm, instead
        // of depending on hand_side alone.
        v.push_back({.name = "tf",
                     .dependencies = {"imu_data/palm", "hand_side"},
                     .operations = kSub,
                     .factory = glove::new_tf_handler,
                     .output_schema_id = 0x8004,
                     .global = true});
        return v;
    }();
    return t;
}

// The second-generation hand (type 2).
const std::vector<VirtualResourceDef>& hand2_table() {
    // Both rows are marked light, so given a device handle their handlers run on the runtime that
    // carries the device stream rather than on the hub's own workers.
    static const std::vector<VirtualResourceDef> t{
        {.name = "joint_states",
         .dependencies = {"realtime_stream"},
         .operations = kSub,
         .factory = hand2::hand2_joint_states_factory,
         .output_schema_id = 0x14A,
         .light = true},
        {.name = "joint_diagnostics",
         .dependencies = {"realtime_stream"},
         .operations = kSub,
         .factory = hand2::hand2_joint_diagnostics_factory,
         .output_schema_id = 0x14C,
         .light = true},
    };
    return t;
}

// The example device (type 254).
const std::vector<VirtualResourceDef>& example_table() {
    static const std::vector<VirtualResourceDef> t{
        {.name = "example",
         .dependencies = {"test_sub"},
         .operations = kSub,
         .factory = example::new_example_handler,
         .output_schema_id = 0x9001},
    };
    return t;
}

// Null selects the built-in tables.
std::atomic<VirtualTableSource> g_table_source{nullptr};

}  // namespace

// An unknown type yields an empty span, so each lookup for it ends as "not found" rather than as a
// special case.
std::span<const VirtualResourceDef> builtin_virtual_resource_defs(std::uint8_t device_type) {
    switch (device_type) {
    case 1: return glove_table();
    case 2: return hand2_table();
    case 254: return example_table();
    default: return {};
    }
}

// A source replaces the tables for all device types at once. There is no fallback for a type it
// returns nothing for, so one that means to extend the built-in rows has to call
// builtin_virtual_resource_defs itself. The acquire pairs with the release store below.
std::span<const VirtualResourceDef> virtual_resource_defs(std::uint8_t device_type) {
    if (auto src = g_table_source.load(std::memory_order_acquire)) return src(device_type);
    return builtin_virtual_resource_defs(device_type);
}

// Null brings the built-in tables back. Records already running keep the handler they were created
// with; the new source is consulted by later lookups.
void set_virtual_table_source(VirtualTableSource source) { g_table_source.store(source, std::memory_order_release); }

}  // namespace kova::sdk
