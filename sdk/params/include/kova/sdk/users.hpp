// SDK users: the registry file that lists them and names the current one, its cross-process lock,
// and switching the current user, which reloads the parameter store of every connected device.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kova/sdk/param_store.hpp"

namespace kova::sdk {

struct UserInfo {
    std::string user_id;
    std::string display_name;
    std::optional<std::string> description;
    bool is_default = false;
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> external_id;
    friend bool operator==(const UserInfo&, const UserInfo&) = default;
};

struct UserRegistryFile {
    std::string current_user_id;
    std::vector<UserInfo> users;
    friend bool operator==(const UserRegistryFile&, const UserRegistryFile&) = default;
};

UserInfo default_user_info();
// The file as TOML text, and back; the reader's error text is what a failed load reports.
std::string user_registry_to_toml(const UserRegistryFile& reg);
std::expected<UserRegistryFile, std::string> user_registry_from_toml(std::string_view text);

SdkResult<UserRegistryFile> load_user_registry();
SdkResult<std::string> current_sdk_user_id();
SdkResult<UserInfo> current_user_info();
// The user with this id, or Internal "SDK user '{}' not found". Takes no lock.
SdkResult<UserInfo> find_sdk_user(std::string_view user_id);

// The held registry lock; release it with release_user_registry_lock (or let it go out of scope).
class RegistryLock {
public:
    explicit RegistryLock(path p) : path_(std::move(p)) {}
    RegistryLock(RegistryLock&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
    RegistryLock& operator=(RegistryLock&&) = delete;
    ~RegistryLock() { release(); }
    const path& lock_path() const { return path_; }
    void release() noexcept;

private:
    path path_;
};

SdkResult<RegistryLock> acquire_user_registry_lock();
void release_user_registry_lock(RegistryLock lock);
// Written whole: temporary file, flush, rename, flush of the directory.
SdkResult<> save_user_registry(const UserRegistryFile& reg);

std::optional<std::string> normalize_optional_text(std::optional<std::string> text);

// The process-wide lock held for the whole of a user switch or deletion. A C++ mutex cannot be
// left poisoned, so this never fails; the result type keeps the callers' error path uniform.
SdkResult<std::unique_lock<std::mutex>> lock_user_operations();

// A connected device's parameter store, as the manager lists them.
struct ConnectedParamStore {
    std::string sn;
    ParamStorePtr store;
};
// The manager installs the source of its connected devices; without one no store is reloaded.
using ConnectedStoresSource = std::function<std::vector<ConnectedParamStore>()>;
void set_connected_stores_source(ConnectedStoresSource source);

struct PreparedParamReload {
    std::vector<std::pair<ConnectedParamStore, ParamTree>> entries;
};
SdkResult<PreparedParamReload> prepare_user_param_reload(std::string_view user_id);
void apply_user_param_reload(std::string_view user_id, PreparedParamReload prepared);
SdkResult<UserInfo> switch_sdk_user(std::string_view user_id);

// Registry edits under the registry lock; the current user does not change on create or update.
SdkResult<UserInfo> create_sdk_user(std::string display_name, std::optional<std::string> description,
                                    std::optional<std::string> external_id);
struct UserUpdate {
    std::optional<std::string> display_name;
    std::optional<std::string> description;
    bool clear_description = false;
    // Outer empty: left as it is; inner empty: removed.
    std::optional<std::optional<std::string>> external_id;
};
SdkResult<UserInfo> update_sdk_user(std::string_view user_id, UserUpdate update);
// Deleting the current user makes the default user current and reloads the devices' stores for it.
SdkResult<> delete_sdk_user(std::string_view user_id);

}  // namespace kova::sdk
