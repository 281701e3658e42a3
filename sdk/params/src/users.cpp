/*
 * Keeps the list of SDK users in a TOML registry file and carries out creating, updating, deleting
 * and switching users. A change follows one path: take the lock file, load the registry, edit the
 * copy in memory, save it through a temporary file and a rename, release the lock. Switching
 * users, and deleting the current one, also read the connected devices' parameter trees before the
 * registry changes and hand them to the stores only after the save, so a failed read or save
 * leaves the stores as they were. Those two operations take the process-wide operations mutex
 * first and the lock file second; creating and updating take the lock file alone.
 */
#include "kova/sdk/users.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "kova/client/log.hpp"
#include "kova/core/debug_text.hpp"
#include "kova/json/param_toml.hpp"
#include "kova/rt/oneshot.hpp"
#include "kova/rt/process.hpp"
#include "kova/sdk/os.hpp"

namespace kova::sdk {

namespace {

// With the 10 ms pause below, 200 attempts make a caller wait about 2 s. That is far less than the
// stale age, so a caller meeting a lock 5 s old times out, while one meeting it at 29 s sees it
// pass 30 s and can break it.
constexpr int kLockAttempts = 200;
constexpr auto kLockRetryDelay = std::chrono::milliseconds(10);
// 30 s in nanoseconds, the unit in which the age of the lock file is worked out.
constexpr std::int64_t kStaleLockAgeNs = 30'000'000'000;

// A forked child has its own: the parent's copies may be locked by threads the child does not
// have, and the devices connected are the parent's.
struct UserOperations {
    // Held by a delete or a switch from its first look at the registry until the stores have their
    // new trees, so two of them in one process cannot interleave.
    std::mutex operations;
    // One reading of a user's files at a time, however many callers stopped waiting for theirs
    // (a parent's reads, left running at a fork, are not the child's).
    std::mutex reads;
    // Guards only `source`, and only while it is set or copied; it is not held while the source is
    // called.
    std::mutex source_mu;
    ConnectedStoresSource source;
};

// The struct is made on first use in each process, so a forked child gets unlocked mutexes and an
// empty source.
UserOperations& user_operations() {
    static auto* ops = new rt::PerProcess<UserOperations>();  // leaked: reached until the process ends
    return ops->get([] { return new UserOperations; });
}

SdkError internal(std::string_view what, const path& p, const std::string& why) {
    return SdkError::internal(std::string(what) + " " + p.string() + ": " + why);
}

// ---- registry TOML ----

using Fail = std::string;

// Three outcomes: an error for a missing required key, a null pointer for a missing optional key,
// otherwise a pointer to the value. The pointer leads into `t`, so the tree must outlive it.
std::expected<const ParamValue*, Fail> member(const ParamTree& t, std::string_view key, bool required) {
    auto it = t.find(key);
    if (it == t.end()) {
        if (required) return std::unexpected("missing field `" + std::string(key) + "`");
        return nullptr;
    }
    return &it->second;
}

std::expected<std::string, Fail> string_of(const ParamValue& v) {
    if (const std::string* s = v.get<std::string>()) return *s;
    return std::unexpected("invalid type: " + param::describe(v) + ", expected a string");
}

// Moves a result's value into `out`, or its error into `fail`, and tells which by the returned
// bool, so that readings can be chained with || and stop at the first failure. `out` is untouched
// on failure.
template <class T>
bool take(std::expected<T, Fail> r, T& out, Fail& fail) {
    if (!r) return fail = std::move(r.error()), false;
    out = std::move(*r);
    return true;
}

// Fields are read in a fixed order and the first bad one gives the error. Keys that are not asked
// for here are ignored, and so are lost when the registry is next saved.
std::expected<UserInfo, Fail> user_from(const ParamValue& node) {
    const ParamTree* t = node.get<ParamTree>();
    if (!t) return std::unexpected("invalid type: " + param::describe(node) + ", expected struct UserInfo");
    UserInfo u;
    Fail fail;
    auto text = [&](std::string_view key, std::string& out) {
        auto m = member(*t, key, true);
        if (!m) return fail = std::move(m.error()), false;
        return take(string_of(**m), out, fail);
    };
    auto optional_text = [&](std::string_view key, std::optional<std::string>& out) {
        auto m = member(*t, key, false);
        // With `required` false, `member` returns no error, so the result can be dereferenced
        // unchecked; a null pointer means the key is absent and `out` stays empty.
        if (!*m) return true;
        std::string s;
        if (!take(string_of(**m), s, fail)) return false;
        out = std::move(s);
        return true;
    };
    if (!text("user_id", u.user_id) || !text("display_name", u.display_name) ||
        !optional_text("description", u.description))
        return std::unexpected(fail);
    auto d = member(*t, "is_default", true);
    if (!d) return std::unexpected(d.error());
    const bool* b = (*d)->get<bool>();
    if (!b) return std::unexpected("invalid type: " + param::describe(**d) + ", expected a boolean");
    u.is_default = *b;
    if (!text("created_at", u.created_at) || !text("updated_at", u.updated_at) ||
        !optional_text("external_id", u.external_id))
        return std::unexpected(fail);
    return u;
}

// Returns a copy of the first user with this id. An empty id is looked up like any other and finds
// the default user made by `default_user_info`.
SdkResult<UserInfo> find_in(const UserRegistryFile& reg, std::string_view user_id) {
    for (const UserInfo& u : reg.users) {
        if (u.user_id == user_id) return u;
    }
    return std::unexpected(SdkError::internal("SDK user '" + std::string(user_id) + "' not found"));
}

// Breaks a stale lock so that of several writers who found it stale only one removes it: breakers
// take turns under an flock of the users directory (the kernel drops it if a breaker dies), and
// each removes the lock file only if it is still the very file it found stale. A lock file is
// otherwise removed only by its holder, so between that check and the removal nothing can put a
// fresh lock in its place.
SdkResult<> break_stale_lock(const path& lock, const struct stat& seen) {
    // A breaker holds it for a stat and an unlink; one that does not let go within a second is
    // stopped, and the stale lock is simply looked at again on the next attempt.
    auto turn = lock_directory(lock.parent_path(), 100);
    // Another breaker still has the turn. Success is returned without removing anything, and the
    // caller's loop tries the lock file again.
    if (!turn && turn.error() == EWOULDBLOCK) return {};
    struct stat now {};
    SdkResult<> result;
    // The inode alone would not do: a file system may give a removed file's inode number to the
    // next file, so a fresh lock could carry the same one. The modification time tells the two
    // apart.
    const bool same = stat(lock.c_str(), &now) == 0 && now.st_dev == seen.st_dev && now.st_ino == seen.st_ino &&
                      now.st_mtim.tv_sec == seen.st_mtim.tv_sec && now.st_mtim.tv_nsec == seen.st_mtim.tv_nsec;
    // ENOENT counts as done, as the holder may have removed its own lock between the check and the
    // unlink.
    if (same && unlink(lock.c_str()) != 0 && errno != ENOENT)
        result = std::unexpected(internal("failed to remove stale SDK user registry lock", lock, os_error_text(errno)));
    return result;
}

}  // namespace

// The empty id stands for the owner whose files lie directly in the SDK base directory. Both times
// are the moment of the call, so they differ from load to load until a save stores them.
UserInfo default_user_info() {
    const std::string now = timestamp_now();
    return UserInfo{"", "Default", std::nullopt, true, now, now, std::nullopt};
}

std::string user_registry_to_toml(const UserRegistryFile& reg) {
    // Written by hand rather than through a map: the file keeps the declaration order of the keys.
    std::string out;
    // Each key goes through the TOML writer as a tree of its own, which leaves quoting to the
    // writer and the order of the keys to the calls below.
    auto line = [&](std::string_view key, const ParamValue& v) {
        ParamTree one;
        one.emplace(std::string(key), v);
        out += param::to_toml_text(one);
    };
    // This key has to come before the first [[users]] header: in TOML, a key after a table header
    // belongs to that table.
    line("current_user_id", ParamValue(reg.current_user_id));
    for (const UserInfo& u : reg.users) {
        out += "\n[[users]]\n";
        line("user_id", ParamValue(u.user_id));
        line("display_name", ParamValue(u.display_name));
        // An absent value is left out, since TOML has no null; the reader turns the missing key
        // back into an empty optional.
        if (u.description) line("description", ParamValue(*u.description));
        line("is_default", ParamValue(u.is_default));
        line("created_at", ParamValue(u.created_at));
        line("updated_at", ParamValue(u.updated_at));
        if (u.external_id) line("external_id", ParamValue(*u.external_id));
    }
    return out;
}

// Strict about what it needs: a missing `current_user_id` or `users`, or one bad user entry,
// rejects the whole text. Nothing is repaired here; that is left to `load_user_registry`.
std::expected<UserRegistryFile, std::string> user_registry_from_toml(std::string_view text) {
    auto doc = param::parse_toml_text(text);
    if (!doc) return std::unexpected(std::move(doc.error()));
    UserRegistryFile reg;
    auto cur = member(*doc, "current_user_id", true);
    if (!cur) return std::unexpected(cur.error());
    Fail fail;
    if (!take(string_of(**cur), reg.current_user_id, fail)) return std::unexpected(fail);
    auto users = member(*doc, "users", true);
    if (!users) return std::unexpected(users.error());
    const param::Array* list = (*users)->get<param::Array>();
    if (!list) return std::unexpected("invalid type: " + param::describe(**users) + ", expected a sequence");
    for (const ParamValue& node : *list) {
        auto u = user_from(node);
        if (!u) return std::unexpected(u.error() + " in `users`");
        reg.users.push_back(std::move(*u));
    }
    return reg;
}

// Every reader of the registry goes through here. The repairs below are made only in the returned
// copy and reach the disk with the next save. No lock is taken, so a caller that means to save
// must already hold the registry lock, or it could overwrite a change made after its read.
SdkResult<UserRegistryFile> load_user_registry() {
    const path p = user_registry_path();
    std::error_code ec;
    // Before the first save there is no file; the result is then a registry with the default user
    // alone, which is also current because its id is empty.
    if (!std::filesystem::exists(p, ec) || ec) return UserRegistryFile{"", {default_user_info()}};
    auto text = read_text_file(p, kMaxUserRegistryBytes);
    if (!text) return std::unexpected(internal("failed to read SDK user registry", p, read_error_text(text.error())));
    auto reg = user_registry_from_toml(*text);
    if (!reg) return std::unexpected(internal("failed to parse SDK user registry", p, reg.error()));
    bool has_default = false;
    for (const UserInfo& u : reg->users) has_default = has_default || u.is_default;
    // The default user is put first when no entry is marked as default, as in a file whose entries
    // are all named users.
    if (!has_default) reg->users.insert(reg->users.begin(), default_user_info());
    // A current id that names no listed user falls back to the empty one. If the file says "u_1"
    // but lists no such user, the default user's files are used.
    if (!find_in(*reg, reg->current_user_id)) reg->current_user_id.clear();
    return std::move(*reg);
}

SdkResult<std::string> current_sdk_user_id() {
    auto reg = load_user_registry();
    if (!reg) return std::unexpected(std::move(reg.error()));
    return std::move(reg->current_user_id);
}

SdkResult<UserInfo> current_user_info() {
    auto reg = load_user_registry();
    if (!reg) return std::unexpected(std::move(reg.error()));
    auto u = find_in(*reg, reg->current_user_id);
    // After loading, the current id is a listed user's or empty. The fallback covers an empty id
    // with no entry of its own, when the entry marked as default has another id.
    return u ? std::move(*u) : default_user_info();
}

SdkResult<UserInfo> find_sdk_user(std::string_view user_id) {
    auto reg = load_user_registry();
    if (!reg) return std::unexpected(std::move(reg.error()));
    return find_in(*reg, user_id);
}

// Clearing the path makes a second call do nothing. Without that, it could remove a lock file that
// another process has created since.
void RegistryLock::release() noexcept {
    if (path_.empty()) return;
    unlink(path_.c_str());
    path_.clear();
}

// The lock is the existence of the file, so it works between processes and outlives a holder that
// died; that is why its age is checked. Only the exclusive creation below grants it, and the
// returned object carries the path to remove.
SdkResult<RegistryLock> acquire_user_registry_lock() {
    const path dir = sdk_users_dir();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(internal("failed to create SDK users directory", dir, os_error_text(ec.value())));
    const path lock = dir / "registry.lock";
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
        // O_EXCL makes the check and the creation one step, so of several callers just one gets a
        // descriptor and the others get EEXIST.
        const int fd = open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            // The descriptor has no further use, as the file's existence is what holds the lock.
            close(fd);
            return RegistryLock(lock);
        }
        if (errno != EEXIST)
            return std::unexpected(internal("failed to acquire SDK user registry lock", lock, os_error_text(errno)));
        struct stat st {};
        // The file can vanish between the failed open and this stat when its holder releases it;
        // the next attempt then tries to create it.
        if (stat(lock.c_str(), &st) != 0) {
            lock_retry_pause(kLockRetryDelay);
            continue;
        }
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        // The nanosecond difference may be negative and corrects the whole seconds. With now at
        // 100.2 s and the file at 69.9 s, this is 31 s minus 0.7 s, or 30.5 s less 0.2 s: 30.3 s,
        // which is stale.
        const std::int64_t age = (static_cast<std::int64_t>(now.tv_sec) - st.st_mtim.tv_sec) * 1'000'000'000 +
                                 (now.tv_nsec - st.st_mtim.tv_nsec);
        // A negative age means the file's time lies ahead of the clock, for instance after the
        // clock was set back. Such a lock is treated as held.
        if (age < 0 || age <= kStaleLockAgeNs) {
            lock_retry_pause(kLockRetryDelay);
            continue;
        }
        // No pause follows: the loop goes straight back to the exclusive open, where this caller
        // competes with the others for the freed name. Breaking the lock does not grant it.
        if (auto r = break_stale_lock(lock, st); !r) return std::unexpected(std::move(r.error()));
    }
    return std::unexpected(SdkError::internal("timed out acquiring SDK user registry lock " + lock.string()));
}

void release_user_registry_lock(RegistryLock lock) { lock.release(); }

// The caller must hold the registry lock. The temporary file has a fixed name, so two writers at
// once would write into the same one.
SdkResult<> save_user_registry(const UserRegistryFile& reg) {
    const path target = user_registry_path();
    const std::string text = user_registry_to_toml(reg);
    // What load_user_registry would refuse is never written: the registry stays readable.
    if (auto over = over_limit(text.size(), kMaxUserRegistryBytes))
        return std::unexpected(SdkError::internal("SDK user registry " + target.string() + " left unchanged: " + *over));
    // The size check above and this one both run before anything is touched, so a refusal leaves
    // the old file in place.
    if (auto shape = param::check_toml_shape(text); !shape)
        return std::unexpected(
            SdkError::internal("SDK user registry " + target.string() + " left unchanged: " + shape.error()));
    const path dir = sdk_users_dir();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(internal("failed to create SDK users directory", dir, os_error_text(ec.value())));
    path tmp = target;
    // registry.toml becomes registry.toml.tmp in the same directory, which keeps the rename within
    // one file system, as an atomic replacement requires.
    tmp.replace_extension("toml.tmp");
    auto r = replace_file_atomically(target, tmp, text);
    if (!r) {
        const std::string why = os_error_text(r.error().err);
        // Only a failed rename concerns the target; the earlier steps work on the temporary file,
        // so the error names that path instead.
        if (r.error().step == FileReplaceError::Step::Rename)
            return std::unexpected(internal("failed to replace SDK user registry", target, why));
        return std::unexpected(internal("failed to write SDK user registry temp file", tmp, why));
    }
    return {};
}

// Absent, empty and all-blank text give the same result, nothing; other text loses the white space
// at its ends. "  arm  " becomes "arm".
std::optional<std::string> normalize_optional_text(std::optional<std::string> text) {
    if (!text) return std::nullopt;
    const std::string_view t = trim_whitespace(*text);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// The mutex is held for as long as the returned lock lives. It is not recursive, so a thread that
// holds it must not call `delete_sdk_user` or `switch_sdk_user`, which take it themselves.
SdkResult<std::unique_lock<std::mutex>> lock_user_operations() { return std::unique_lock(user_operations().operations); }

void set_connected_stores_source(ConnectedStoresSource source) {
    UserOperations& ops = user_operations();
    std::lock_guard g(ops.source_mu);
    ops.source = std::move(source);
}

namespace {

// The parameter files of `sns` for the user, up to the first that fails, read on a thread of their
// own: a file near its size bound takes seconds, and a wait answering Ctrl-C (a Python caller's)
// then ends in its exception with nothing changed, the reads going on alone, their trees dropped.
// Without a thread to spare they are read here.
std::vector<SdkResult<ParamTree>> read_param_files(std::vector<std::string> sns, std::string user_id) {
    // The work is shared rather than moved into the thread, because the fallback below still needs
    // it when the thread cannot be started. It owns its strings and points only to the leaked
    // per-process mutex, so it can outlive this call.
    auto read = std::make_shared<std::function<std::vector<SdkResult<ParamTree>>()>>(
        [sns = std::move(sns), user_id = std::move(user_id), reads = &user_operations().reads] {
            std::lock_guard one(*reads);
            std::vector<SdkResult<ParamTree>> out;
            for (const auto& sn : sns) {
                out.push_back(read_param_file(sn, user_id));
                // Reading stops at the first failure, so the result may be shorter than `sns`; its
                // last element is then the error.
                if (!out.back()) break;
            }
            return out;
        });
    auto [tx, rx] = rt::oneshot::channel<std::vector<SdkResult<ParamTree>>>();
    try {
        // Detached, so a caller that leaves the wait early does not have to join the reader.
        std::thread([read, tx = std::move(tx)]() mutable { (void)tx.send((*read)()); }).detach();
    } catch (const std::system_error&) {
        return (*read)();
    }
    // The wait yields no value if the sender goes away without sending; that becomes a single
    // failed entry, which the caller meets as a failed read.
    auto got = rx.recv_blocking();
    if (!got) return {std::unexpected(SdkError::internal("reading the parameter files ended without a result"))};
    return std::move(*got);
}

}  // namespace

// Gathers all that a switch needs without changing a store: the connected devices, each with the
// tree read for `user_id`. An unreadable file fails the whole preparation, whereas a serial number
// that cannot name a file only gives its device an empty tree.
SdkResult<PreparedParamReload> prepare_user_param_reload(std::string_view user_id) {
    std::vector<ConnectedParamStore> devices;
    {
        ConnectedStoresSource source;
        {
            UserOperations& ops = user_operations();
            std::lock_guard g(ops.source_mu);
            // The source is copied and then called after the mutex is released, so a source that
            // itself calls `set_connected_stores_source` does not deadlock.
            source = ops.source;
        }
        if (source) devices = source();
    }
    if (auto r = validate_storage_user_id(user_id); !r) return std::unexpected(std::move(r.error()));
    PreparedParamReload out;
    std::vector<std::string> named;
    for (ConnectedParamStore& d : devices) {
        // A device whose files cannot be named holds up no other device's switch: it takes the
        // user with nothing loaded, and its own saves fail naming its serial number.
        if (auto p = param_file_path(user_id, d.sn); !p) {
            client::log(client::LogLevel::Warn, "kova_sdk::users", "No parameter file for device {} of user '{}': {}",
                        core::debug_quoted(d.sn), user_id, p.error().to_string());
            continue;
        }
        named.push_back(d.sn);
    }
    auto trees = read_param_files(std::move(named), std::string(user_id));
    // `trees` holds entries only for the devices that could be named, so `next` advances only for
    // those. For serial numbers A, empty, C the trees are those of A and C: A takes index 0, the
    // empty one an empty tree, C index 1.
    std::size_t next = 0;
    for (ConnectedParamStore& d : devices) {
        if (!param_file_path(user_id, d.sn)) {
            out.entries.emplace_back(std::move(d), ParamTree{});
            continue;
        }
        auto& tree = trees.at(next++);
        // A shortened result ends in its error, so this return comes before `next` could run past
        // the end.
        if (!tree) return std::unexpected(std::move(tree.error()));
        out.entries.emplace_back(std::move(d), std::move(*tree));
    }
    return out;
}

// Has no failure to report, which lets the callers run it last, once the registry is saved. Each
// store gets the new user id together with that user's tree.
void apply_user_param_reload(std::string_view user_id, PreparedParamReload prepared) {
    for (auto& [device, tree] : prepared.entries) {
        param_store_replace_for_user(*device.store, std::string(user_id), std::move(tree));
    }
}

namespace {

std::unexpected<SdkError> user_error(std::string text) { return std::unexpected(SdkError::internal(std::move(text))); }

SdkResult<std::string> display_name_of(std::string name) {
    auto t = normalize_optional_text(std::move(name));
    if (!t) return user_error("user display_name must not be empty");
    return std::move(*t);
}

// Another user (not `self`) already holding the display name or the external identifier.
std::optional<std::unexpected<SdkError>> taken(const UserRegistryFile& reg, std::string_view self,
                                               const std::string* name, const std::string* external_id) {
    // Names are compared across all users before any external id, so a name clash is the one
    // reported when both exist, even with different users. The comparison is exact, including
    // case; a null pointer skips its check.
    for (const auto& u : reg.users) {
        if (u.user_id == self) continue;
        if (name && u.display_name == *name) return user_error("SDK user display_name '" + *name + "' already exists");
    }
    for (const auto& u : reg.users) {
        if (u.user_id == self) continue;
        if (external_id && u.external_id == *external_id)
            return user_error("external_id '" + *external_id + "' is already bound to an SDK user");
    }
    return std::nullopt;
}

}  // namespace

// The lock is taken before the registry is loaded and kept until the save, so the checks for a
// clashing name, external id or user id still hold when the user is written.
SdkResult<UserInfo> create_sdk_user(std::string display_name, std::optional<std::string> description,
                                    std::optional<std::string> external_id) {
    auto name = display_name_of(std::move(display_name));
    if (!name) return std::unexpected(std::move(name.error()));
    external_id = normalize_optional_text(std::move(external_id));
    auto lock = acquire_user_registry_lock();
    if (!lock) return std::unexpected(std::move(lock.error()));
    auto reg = load_user_registry();
    if (!reg) return std::unexpected(std::move(reg.error()));
    // A new user has no id yet, so every stored user counts as another one.
    if (auto e = taken(*reg, "\n", &*name, external_id ? &*external_id : nullptr)) return *e;
    std::string id;
    do id = "u_" + random_uuid_hex();
    while (find_in(*reg, id));
    const std::string now = timestamp_now();
    UserInfo user{id, std::move(*name), normalize_optional_text(std::move(description)), false, now, now,
                  std::move(external_id)};
    auto dir = sdk_user_dir(id);
    if (!dir) return std::unexpected(std::move(dir.error()));
    std::error_code ec;
    // The directory is made before the user is listed, because `ensure_owner_subdir` refuses to
    // make a named user's own directory: a listed user without one could not take a device run
    // lock.
    std::filesystem::create_directories(*dir, ec);
    if (ec) return user_error("failed to create SDK user directory " + dir->string() + ": " + ec.message());
    reg->users.push_back(user);
    if (auto r = save_user_registry(*reg); !r) {
        std::filesystem::remove(*dir, ec);  // new and empty: the user it was made for does not exist
        return std::unexpected(std::move(r.error()));
    }
    release_user_registry_lock(std::move(*lock));
    return user;
}

// Changes only the fields the update carries. All checks come before the first edit, and the edits
// are made to the loaded copy, so an error on the way leaves the file as it was.
SdkResult<UserInfo> update_sdk_user(std::string_view user_id, UserUpdate update) {
    if (user_id.empty()) return user_error("default SDK user cannot be modified");
    auto lock = acquire_user_registry_lock();
    if (!lock) return std::unexpected(std::move(lock.error()));
    auto reg = load_user_registry();
    if (!reg) return std::unexpected(std::move(reg.error()));
    // A clash with another user is reported before an unknown user: the name and the external id
    // are checked against the others first.
    std::optional<std::string> name;
    if (update.display_name) {
        auto n = display_name_of(std::move(*update.display_name));
        if (!n) return std::unexpected(std::move(n.error()));
        name = std::move(*n);
        if (auto e = taken(*reg, user_id, &*name, nullptr)) return *e;
    }
    // Two levels of optional: an absent outer value leaves the external id alone, and a present
    // outer with an empty inner one removes it. Only a real value needs the clash check.
    if (update.external_id && *update.external_id)
        if (auto e = taken(*reg, user_id, nullptr, &**update.external_id)) return *e;
    auto it = std::find_if(reg->users.begin(), reg->users.end(), [&](const UserInfo& u) { return u.user_id == user_id; });
    if (it == reg->users.end()) return user_error("SDK user '" + std::string(user_id) + "' not found");
    if (name) it->display_name = std::move(*name);
    if (update.external_id) it->external_id = std::move(*update.external_id);
    // A given description wins over `clear_description`, and a blank one clears the field just as
    // the flag does.
    if (update.description)
        it->description = normalize_optional_text(std::move(update.description));
    else if (update.clear_description)
        it->description.reset();
    it->updated_at = timestamp_now();
    UserInfo out = *it;
    if (auto r = save_user_registry(*reg); !r) return std::unexpected(std::move(r.error()));
    release_user_registry_lock(std::move(*lock));
    return out;
}

// The user's files go first and the registry entry last. If removing the files fails, the user is
// still listed and the delete can be repeated.
SdkResult<> delete_sdk_user(std::string_view user_id) {
    auto guard = lock_user_operations();
    if (!guard) return std::unexpected(std::move(guard.error()));
    auto current = current_user_info();
    if (!current) return std::unexpected(std::move(current.error()));
    std::optional<PreparedParamReload> to_default;
    // The default user's trees are read before anything is removed, so an unreadable parameter
    // file stops the delete while the user is still whole.
    if (current->user_id == user_id) {
        auto p = prepare_user_param_reload("");
        if (!p) return std::unexpected(std::move(p.error()));
        to_default = std::move(*p);
    }
    if (user_id.empty()) return user_error("default SDK user cannot be deleted");
    auto lock = acquire_user_registry_lock();
    if (!lock) return std::unexpected(std::move(lock.error()));
    auto reg = load_user_registry();
    if (!reg) return std::unexpected(std::move(reg.error()));
    if (auto u = find_in(*reg, user_id); !u) return std::unexpected(std::move(u.error()));
    auto dir = sdk_user_dir(user_id);
    if (!dir) return std::unexpected(std::move(dir.error()));
    // Moved out of the way in one step first: a save of this user, here or in another process,
    // then finds no directory (it never makes one) instead of writing into it while it is removed.
    // '~' is in no user id, so the name is no user's.
    const path doomed = sdk_users_dir() / (std::string(user_id) + "~deleting-" + random_uuid_hex());
    // ENOENT is accepted so that a repeated delete can finish: if an earlier one removed the files
    // but could not save the registry, the directory is already gone. `remove_all` below then
    // finds nothing and reports no error.
    if (const int err = move_no_replace(*dir, doomed); err != 0 && err != ENOENT)
        return user_error("failed to remove SDK user directory " + dir->string() +
                          "; user registry was left unchanged, retry delete_user: " + os_error_text(err));
    std::error_code ec;
    std::filesystem::remove_all(doomed, ec);
    if (ec) {
        const std::string why = ec.message();
        // Whatever is left goes back under the user's own name, where a repeated delete looks for
        // it. If that fails too, the message says where the files are now.
        if (move_no_replace(doomed, *dir) != 0)
            return user_error("failed to remove SDK user directory " + dir->string() + " (its files are in " +
                              doomed.string() + "); user registry was left unchanged, retry delete_user: " + why);
        return user_error("failed to remove SDK user directory " + dir->string() +
                          "; user registry was left unchanged, retry delete_user: " + why);
    }
    std::erase_if(reg->users, [&](const UserInfo& u) { return u.user_id == user_id; });
    if (reg->current_user_id == user_id) reg->current_user_id.clear();
    if (auto r = save_user_registry(*reg); !r) return std::unexpected(std::move(r.error()));
    release_user_registry_lock(std::move(*lock));
    // Only set when the deleted user was current: the connected stores then move to the default
    // user, after the registry on disk says the same.
    if (to_default) apply_user_param_reload("", std::move(*to_default));
    return {};
}

// Reads the new user's files first, saves the choice second and changes the stores last, so an
// error at any step before the last leaves the stores with the old user.
SdkResult<UserInfo> switch_sdk_user(std::string_view user_id) {
    auto guard = lock_user_operations();
    if (!guard) return std::unexpected(std::move(guard.error()));
    // An unknown user is turned down here, before the possibly slow reading of parameter files.
    if (auto u = find_sdk_user(user_id); !u) return std::unexpected(std::move(u.error()));
    auto prepared = prepare_user_param_reload(user_id);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    UserInfo chosen;
    {
        auto lock = acquire_user_registry_lock();
        if (!lock) return std::unexpected(std::move(lock.error()));
        auto reg = load_user_registry();
        if (!reg) return std::unexpected(std::move(reg.error()));
        // Looked up again under the lock, since another process may have deleted the user while
        // the files were being read.
        auto u = find_in(*reg, user_id);
        if (!u) return std::unexpected(std::move(u.error()));
        chosen = std::move(*u);
        reg->current_user_id = chosen.user_id;
        if (auto r = save_user_registry(*reg); !r) return std::unexpected(std::move(r.error()));
        // Released before the stores are changed, so other processes do not wait for that work.
        release_user_registry_lock(std::move(*lock));
    }
    apply_user_param_reload(user_id, std::move(*prepared));
    return chosen;
}

}  // namespace kova::sdk
