// The per-device parameter store: SDK-side parameters addressed by dotted paths, persisted per SDK
// user as one TOML file per device.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kova/json/param_value.hpp"
#include "kova/sdk/error.hpp"
#include "kova/sdk/storage.hpp"

namespace kova::sdk {

using ParamValue = param::Value;
using ParamTree = param::Table;

// Loaded by the glove pipeline; the store only holds and clears it.
struct HandModel;

inline constexpr std::uint8_t kDeviceTypeGlove = 1;

class SdkParamStore {
public:
    SdkParamStore(std::string sn, std::uint8_t device_type, std::optional<std::string> user_id, ParamTree values,
                  bool dirty)
        : device_sn(std::move(sn)), device_type(device_type), user_id(std::move(user_id)), values(std::move(values)),
          saved(this->values), dirty(dirty) {}

    const std::string device_sn;
    const std::uint8_t device_type;

    // Lock order: values_mu, then user_mu, then runtime_mu. cache_mu is taken alone.
    mutable std::shared_mutex values_mu;
    mutable std::shared_mutex user_mu;
    mutable std::shared_mutex runtime_mu;
    mutable std::shared_mutex cache_mu;

    std::optional<std::string> user_id;   // under user_mu; "" is the default user, none: unresolved
    ParamTree values;                      // under values_mu
    // Under values_mu: the tree as this store last read or wrote its file (normalised, no meta).
    // What `values` holds beyond it is this store's own change, which a save merges into the file.
    ParamTree saved;
    // Under values_mu: the paths set since then. Each is this store's change whatever its value,
    // one equal to what `saved` holds included.
    std::set<std::string, std::less<>> set_paths;
    ParamTree runtime_values;              // under runtime_mu; never saved
    std::array<std::shared_ptr<const HandModel>, 2> hand_model_cache;  // under cache_mu; left, right
    std::atomic<std::uint64_t> generation{0};
    std::atomic<bool> dirty;
};

using ParamStorePtr = std::shared_ptr<SdkParamStore>;

// ---- tree operations ----
bool is_runtime_only_param(std::uint8_t device_type, std::string_view path);
bool is_hand_model_param(std::string_view path);
SdkResult<> validate_sdk_param_key(std::uint8_t device_type, std::string_view path);
// Refuses with "path conflict: expected table but found value" and leaves the tree unchanged.
SdkResult<> param_tree_insert(ParamTree& tree, std::string_view path, ParamValue value);
std::optional<ParamValue> param_tree_remove(ParamTree& tree, std::string_view path);
const ParamValue* param_tree_find(const ParamTree& tree, std::string_view path);
// Removes emptied tables depth first; gives whether the tree is now empty.
bool prune_empty_tables(ParamTree& tree);
// Gives whether the tree changed.
bool normalize_param_tree(std::uint8_t device_type, ParamTree& tree);

// ---- the store ----
ParamStorePtr param_store_new(std::string sn, std::uint8_t device_type, std::optional<std::string> user_id,
                              ParamTree tree);
SdkResult<ParamTree> read_param_file(std::string_view sn, std::string_view user_id);
// Whether the files under the earlier name of `sn` (earlier_param_file_path and the calibrated
// hand models beside it) may be this device's own from the previous version: there is an earlier
// name and the parameter file under it is not one this version wrote (each save marks its file
// with meta.named_by_whole_sn; such a file is the device's whose whole serial number is that name),
// or a copy of the previous version's file is kept beside it.
SdkResult<bool> earlier_name_is_this_devices(std::string_view user_id, std::string_view sn);
// The parameter file a store of `sn` reads: today's name's; else, until it exists, the earlier
// name's while this version has not written it, or the copy of it ("<file>.earlier") that the
// 16-byte device's first save over it kept.
SdkResult<path> param_file_to_read(std::string_view user_id, std::string_view sn);
// The store for the current SDK user, loaded from its file.
SdkResult<ParamStorePtr> load_device_param_store(std::string sn, std::uint8_t device_type);
// After a failed load, before an empty store can save over it: moves the user's file of `sn` to
// "<file>.unreadable-<UTC time>" beside it (a free name, never another file's), but only a file
// that is damaged: read whole, unchanged over two reads, and taken by no reader. Gives the new
// path, or none when there is no such file (none, or one that loads now); a file that could not be
// read for a reason of the system, or kept changing, stays in place and gives the error.
SdkResult<std::optional<path>> set_aside_param_file(std::string_view sn, std::string_view user_id);
// For tests: called after each read of a parameter file, with the read's number (0 first).
using ParamFileReadObserver = void (*)(const path& p, int attempt);
void set_param_file_read_observer(ParamFileReadObserver observer);
void param_store_replace_for_user(SdkParamStore& store, std::string user_id, ParamTree tree);
std::optional<ParamValue> param_store_get(const SdkParamStore& store, std::string_view path);
// Keys whose value names a file the SDK opens (hand models, the tactile model directory).
bool param_names_a_file(std::string_view path);
// Refuses, with nothing changed, a value that the file's reader would refuse once saved (nested
// deeper than param::kMaxNestedValues, for one).
SdkResult<> param_store_set(SdkParamStore& store, std::string_view path, ParamValue value);
// One batch for the user `expected_user`: every persisted key is applied and the file saved, or
// nothing persisted changes. Runtime-only keys are set after the saved ones.
SdkResult<> param_store_set_many(SdkParamStore& store, std::string_view expected_user,
                                 std::vector<std::pair<std::string, ParamValue>> updates);
SdkResult<std::string> require_sdk_user(const SdkParamStore& store);
SdkResult<> check_sdk_user_unchanged(const SdkParamStore& store, std::string_view expected);
// The caller holds values_mu for writing; `values` is store.values (or the tree that replaces it).
// Merges under an flock of the file's directory: the file is read again, this store's own changes
// since `saved` (what differs from it key by key, and every path in `set_paths` as `values` holds
// it now, removed or not) are applied to it, and the result is written; a key that both the file
// and this store changed takes this store's value. A file that no longer parses is moved aside and
// this store's whole tree is written. On success `values` and `saved` hold what was written and
// `set_paths` is empty; a file that would pass kMaxParamFileBytes is refused, nothing changed.
SdkResult<> save_param_file(SdkParamStore& store, std::string_view user_id, ParamTree& values);
void clear_hand_model_cache(SdkParamStore& store);
// Saves when dirty, for the bound user, with the user checked under the values lock.
SdkResult<> param_store_save(SdkParamStore& store);

}  // namespace kova::sdk
