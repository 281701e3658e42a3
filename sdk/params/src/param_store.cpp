#include "kova/sdk/param_store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <span>
#include <sstream>
#include <thread>

#include "kova/client/log.hpp"
#include "kova/core/utf8.hpp"
#include "kova/json/param_toml.hpp"
#include "kova/rt/process.hpp"
#include "kova/sdk/os.hpp"
#include "kova/sdk/users.hpp"

namespace kova::sdk {

namespace {

constexpr std::string_view kGloveKeys[] = {
    "visualization.waist_to_wrist_offset.position",
    "visualization.waist_to_wrist_offset.rpy",
    "calibration.hand_model_path",
    "calibration.hand_profile",
    "calibration.hand_model_paths.vedozuvi",
    "calibration.hand_model_paths.vedozuvi2",
    "calibration.tip_offsets",
    "hand_model_content",
    "algorithms.tactile_binary.sensitivity",
    "algorithms.tactile_binary.model_dir",
    "algorithms.emf_poses.rate_divider",
};
constexpr std::string_view kLegacyHand1 = "calibration.hand_model_paths.hand_1";
constexpr std::string_view kLegacyHand2 = "calibration.hand_model_paths.hand_2";
constexpr std::string_view kHandModelKeys[] = {
    "calibration.hand_model_path",         "calibration.hand_profile",
    "calibration.hand_model_paths.vedozuvi", "calibration.hand_model_paths.vedozuvi2",
    kLegacyHand1,                          kLegacyHand2,
};
constexpr std::string_view kRuntimeOnly = "hand_model_content";
constexpr std::string_view kFileKeys[] = {
    "calibration.hand_model_path",           "algorithms.tactile_binary.model_dir",
    "calibration.hand_model_paths.vedozuvi", "calibration.hand_model_paths.vedozuvi2",
    kLegacyHand1,                            kLegacyHand2,
};

// Calls f(segment, is_last) for every '.'-separated segment, the empty ones included.
template <class F>
bool for_each_segment(std::string_view path, F&& f) {
    for (;;) {
        const std::size_t dot = path.find('.');
        if (dot == std::string_view::npos) return f(path, true);
        if (!f(path.substr(0, dot), false)) return false;
        path.remove_prefix(dot + 1);
    }
}

bool is_blank_string(const ParamValue& v) {
    const std::string* s = v.get<std::string>();
    return s && trim_whitespace(*s).empty();
}

std::optional<double> as_float(const ParamValue& v) {
    if (const double* d = v.get<double>()) return *d;
    if (const std::int64_t* i = v.get<std::int64_t>()) return static_cast<double>(*i);
    return std::nullopt;
}

bool matches3(const ParamValue* v, double x, double y, double z) {
    const param::Array* a = v ? v->get<param::Array>() : nullptr;
    if (!a || a->size() != 3) return false;
    const double want[3] = {x, y, z};
    for (std::size_t i = 0; i < 3; ++i) {
        auto d = as_float((*a)[i]);
        if (!d || !(std::fabs(*d - want[i]) < 1e-6)) return false;
    }
    return true;
}

void normalize_glove(ParamTree& tree) {
    param_tree_remove(tree, kRuntimeOnly);
    param_tree_remove(tree, "calibration.tip_offsets");
    for (std::string_view key : std::span(kFileKeys).first(4)) {
        const ParamValue* v = param_tree_find(tree, key);
        if (v && is_blank_string(*v)) param_tree_remove(tree, key);
    }
    const std::pair<std::string_view, std::string_view> moves[] = {
        {kLegacyHand1, "calibration.hand_model_paths.vedozuvi"},
        {kLegacyHand2, "calibration.hand_model_paths.vedozuvi2"},
    };
    for (const auto& [legacy, current] : moves) {
        auto old = param_tree_remove(tree, legacy);
        if (!old || is_blank_string(*old)) continue;
        const ParamValue* now = param_tree_find(tree, current);
        if (!now || is_blank_string(*now)) (void)param_tree_insert(tree, current, std::move(*old));
    }
    constexpr std::string_view kProfile = "calibration.hand_profile";
    if (const ParamValue* p = param_tree_find(tree, kProfile)) {
        if (const std::string* s = p->get<std::string>()) {
            const std::string_view t = trim_whitespace(*s);
            if (t == "vedozuvi1") (void)param_tree_insert(tree, kProfile, ParamValue("vedozuvi"));
            else if (t.empty()) param_tree_remove(tree, kProfile);
        } else if (const std::int64_t* i = p->get<std::int64_t>()) {
            if (*i == 1) (void)param_tree_insert(tree, kProfile, ParamValue("vedozuvi"));
            else if (*i == 2) (void)param_tree_insert(tree, kProfile, ParamValue("vedozuvi2"));
        }
    }
    constexpr std::string_view kSensitivity = "algorithms.tactile_binary.sensitivity";
    if (const ParamValue* s = param_tree_find(tree, kSensitivity)) {
        if (auto d = as_float(*s); d && std::fabs(*d - 1.0) < 1e-9) param_tree_remove(tree, kSensitivity);
    }
    constexpr std::string_view kPosition = "visualization.waist_to_wrist_offset.position";
    constexpr std::string_view kRpy = "visualization.waist_to_wrist_offset.rpy";
    const ParamValue* pos = param_tree_find(tree, kPosition);
    const ParamValue* rpy = param_tree_find(tree, kRpy);
    if ((matches3(pos, 0.1, 0.15, 0.05) && matches3(rpy, 0.0, 0.0, -90.0)) ||
        (matches3(pos, 0.1, -0.15, 0.05) && matches3(rpy, 0.0, 0.0, 90.0))) {
        param_tree_remove(tree, kPosition);
        param_tree_remove(tree, kRpy);
    }
}

// A value the file's reader would refuse is refused here, so that a saved file always loads.
SdkResult<> check_storable(std::string_view path, const ParamValue& value) {
    std::vector<std::string> keys;
    for_each_segment(path, [&](std::string_view seg, bool) {
        keys.emplace_back(seg);
        return true;
    });
    if (auto r = param::check_readable(keys, value); !r) {
        return std::unexpected(
            SdkError::internal("cannot store SDK parameter '" + std::string(path) + "': " + r.error()));
    }
    return {};
}

// Inserts value at path unless the store's file would then hold more values than its reader takes
// (the sum of sets, each fine alone): refused, the tree is as it was, so what a set accepts saves.
SdkResult<> insert_storable(ParamTree& tree, std::string_view path, ParamValue value) {
    std::optional<ParamValue> old;
    ParamTree* parent = &tree;  // where the first table or key the insert creates goes
    std::string created;
    for_each_segment(path, [&](std::string_view seg, bool last) {
        auto it = parent->find(seg);
        if (it == parent->end()) return created = seg, false;
        if (last) return old = it->second, false;
        ParamTree* sub = it->second.get<ParamTree>();
        if (sub) parent = sub;
        return sub != nullptr;
    });
    if (auto r = param_tree_insert(tree, path, std::move(value)); !r) return r;
    if (param::toml_values(tree) <= param::kMaxTomlValues) return {};
    if (old) (void)param_tree_insert(tree, path, std::move(*old));
    else parent->erase(created);
    return std::unexpected(SdkError::internal("cannot store SDK parameter '" + std::string(path) +
                                              "': the param file would hold " + param::values_refusal()));
}

// "20261214T211347.123456789Z": sorts by time and needs no quoting in a file name.
std::string file_name_time() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    const std::tm tm = rt::utc_calendar(ts.tv_sec);
    char buf[48];
    const std::size_t n = std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%S", &tm);
    std::snprintf(buf + n, sizeof buf - n, ".%09ldZ", static_cast<long>(ts.tv_nsec));
    return buf;
}

struct ParamFileFailure {
    SdkError error;
    bool damaged;  // the bytes are there, whole and unchanging, but no reader takes them
};

// What identifies one version of a file: a rewrite in place changes its size or its time, a
// replacement its inode.
struct FileStamp {
    dev_t dev;
    ino_t ino;
    off_t size;
    std::int64_t mtime_s;
    long mtime_ns;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

std::optional<FileStamp> file_stamp(const path& p) {
    struct stat st {};
    if (stat(p.c_str(), &st) != 0) return std::nullopt;
    return FileStamp{st.st_dev, st.st_ino, st.st_size, static_cast<std::int64_t>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec};
}

std::atomic<ParamFileReadObserver> g_read_observer{nullptr};

// Reads that found bytes no reader takes, before such a file counts as damaged: another program
// rewriting it in place (truncate, write) shows a part of it for a moment.
constexpr int kStableReadAttempts = 5;
constexpr auto kStableReadPause = std::chrono::milliseconds(20);

// A file is damaged only when two reads in a row, with a pause between, found the same bytes in
// the same unchanged file and no reader takes them. A read that failed for a reason of the system
// (EMFILE, EIO, EACCES, ...) or a file still changing is a failure that is not `damaged`: such a
// file is never moved aside nor written over without its values.
std::expected<ParamTree, ParamFileFailure> read_param_tree(const path& p) {
    std::optional<std::pair<FileStamp, std::string>> last_bad;  // the previous read's unusable bytes
    std::string last_why;
    for (int attempt = 0; attempt < kStableReadAttempts; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(kStableReadPause);
        std::error_code ec;
        const auto status = std::filesystem::symlink_status(p, ec);
        if (ec && ec.value() != ENOENT)
            return std::unexpected(ParamFileFailure{
                SdkError::internal("failed to read param file " + p.string() + ": " + os_error_text(ec.value())), false});
        if (status.type() == std::filesystem::file_type::not_found) return ParamTree{};
        const auto before = file_stamp(p);
        auto bytes = read_file_bytes(p, kMaxParamFileBytes);
        const auto after = file_stamp(p);
        if (auto observer = g_read_observer.load()) observer(p, attempt);
        if (!bytes && bytes.error().err != kFileTooLarge) {
            if (bytes.error().err == ENOENT) return ParamTree{};  // removed since it was seen
            return std::unexpected(ParamFileFailure{
                SdkError::internal("failed to read param file " + p.string() + ": " + read_error_text(bytes.error())),
                false});
        }
        std::string why;
        if (!bytes) {
            why = "failed to read param file " + p.string() + ": " + read_error_text(bytes.error());
        } else if (!core::valid_utf8(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size())) {
            why = "failed to read param file " + p.string() + ": " + read_error_text(FileReadError{EILSEQ, 0, kMaxParamFileBytes});
        } else if (auto tree = param::parse_toml_text(*bytes)) {
            return std::move(*tree);
        } else {
            why = "failed to parse param file " + p.string() + ": " + tree.error();
        }
        std::optional<std::pair<FileStamp, std::string>> seen;
        if (before && after && *before == *after) seen.emplace(*after, bytes ? std::move(*bytes) : std::string());
        if (seen && last_bad && *seen == *last_bad)
            return std::unexpected(ParamFileFailure{SdkError::internal(std::move(why)), true});
        last_bad = std::move(seen);
        last_why = std::move(why);
    }
    return std::unexpected(ParamFileFailure{
        SdkError::internal(last_why + " (the file kept changing while it was read; it is left as it is)"), false});
}

// Set in `meta` of every file this version writes: its name is that of the device whose whole
// serial number it holds. The previous version named a long serial number's files by its first 16
// bytes, so an unmarked file under such a name may be a long serial number's own old file, while
// a marked one is the current file of the device whose whole serial number is those 16 bytes.
constexpr std::string_view kWholeSnNameKey = "named_by_whole_sn";

bool written_by_this_version(const ParamTree& tree) {
    auto meta = tree.find("meta");
    const ParamTree* t = meta == tree.end() ? nullptr : meta->second.get<ParamTree>();
    return t && t->contains(kWholeSnNameKey);
}

// The previous version gave a serial number of 16 bytes and every longer one beginning with them
// one file. When the 16-byte device first saves over such a file (unmarked), the file's bytes are
// kept beside it under this name, which no device's file has (those end in ".toml"): the longer
// devices read it until each has saved its own.
path earlier_copy_of(const path& p) { return path(p.string() + ".earlier"); }

// Whether the previous version may have shared the file under this store's name with longer
// serial numbers: its name is a DISCOVER field's, 16 bytes.
bool named_as_a_field(std::string_view sn) { return sn.size() == kEarlierFieldBytes; }

bool exists_here(const path& p) {
    std::error_code ec;
    return std::filesystem::symlink_status(p, ec).type() != std::filesystem::file_type::not_found;
}

// One key that a store changed since it last read or wrote its file, by its segments (a key read
// from a file may itself hold a '.'): its new value, or none when the store no longer has it.
struct KeyChange {
    std::vector<std::string> keys;
    std::optional<ParamValue> value;
};

// The changes from `before` to `after`, key by key down to values that are not tables, so that a
// table one process extends and another edits keeps the keys of both.
void diff_trees(const ParamTree& before, const ParamTree& after, std::vector<std::string>& at,
                std::vector<KeyChange>& out) {
    static const ParamTree kEmpty;
    for (const auto& [key, v] : after) {
        at.push_back(key);
        auto it = before.find(key);
        const ParamValue* was = it == before.end() ? nullptr : &it->second;
        if (const ParamTree* sub = v.get<ParamTree>()) {
            const ParamTree* old = was ? was->get<ParamTree>() : nullptr;
            diff_trees(old ? *old : kEmpty, *sub, at, out);
        } else if (!was || !(*was == v)) {
            out.push_back({at, v});
        }
        at.pop_back();
    }
    for (const auto& [key, v] : before) {
        if (after.contains(key)) continue;
        at.push_back(key);
        if (const ParamTree* sub = v.get<ParamTree>()) diff_trees(*sub, kEmpty, at, out);
        else out.push_back({at, std::nullopt});
        at.pop_back();
    }
}

// Applies one change to the tree read from the file; where the file holds a value on the way to
// a key this store set, this store's change wins.
void apply_change(ParamTree& tree, const KeyChange& c) {
    ParamTree* table = &tree;
    for (std::size_t i = 0; i + 1 < c.keys.size(); ++i) {
        auto it = table->find(c.keys[i]);
        if (it == table->end() || !it->second.get<ParamTree>()) {
            if (!c.value) return;  // nothing there to remove
            it = table->insert_or_assign(c.keys[i], ParamValue(ParamTree{})).first;
        }
        table = it->second.get<ParamTree>();
    }
    if (c.value) table->insert_or_assign(c.keys.back(), *c.value);
    else table->erase(c.keys.back());
}

constexpr std::string_view kParamsLog = "kova_sdk::params";
// A save holds the lock for a read and a write of at most kMaxParamFileBytes; 10 s is far beyond.
constexpr int kParamLockAttempts = 1000;

}  // namespace

bool is_runtime_only_param(std::uint8_t device_type, std::string_view path) {
    return device_type == kDeviceTypeGlove && path == kRuntimeOnly;
}

bool is_hand_model_param(std::string_view path) {
    for (std::string_view k : kHandModelKeys) {
        if (k == path) return true;
    }
    return false;
}

SdkResult<> validate_sdk_param_key(std::uint8_t device_type, std::string_view path) {
    if (device_type != kDeviceTypeGlove || path == kLegacyHand1 || path == kLegacyHand2) return {};
    for (std::string_view k : kGloveKeys) {
        if (k == path) return {};
    }
    return std::unexpected(
        SdkError::path_not_found("SDK parameter '" + std::string(path) + "' is not defined for this device"));
}

const ParamValue* param_tree_find(const ParamTree& tree, std::string_view path) {
    const ParamTree* table = &tree;
    const ParamValue* found = nullptr;
    for_each_segment(path, [&](std::string_view seg, bool) {
        if (!table) return found = nullptr, false;
        auto it = table->find(seg);
        if (it == table->end()) return found = nullptr, false;
        found = &it->second;
        table = found->get<ParamTree>();
        return true;
    });
    return found;
}

SdkResult<> param_tree_insert(ParamTree& tree, std::string_view path, ParamValue value) {
    // Check the whole way first, so a refused insert changes nothing.
    const ParamTree* check = &tree;
    const bool ok = for_each_segment(path, [&](std::string_view seg, bool last) {
        if (last || !check) return true;
        auto it = check->find(seg);
        if (it == check->end()) return check = nullptr, true;
        check = it->second.get<ParamTree>();
        return check != nullptr;
    });
    if (!ok) return std::unexpected(SdkError::internal("path conflict: expected table but found value"));
    ParamTree* table = &tree;
    for_each_segment(path, [&](std::string_view seg, bool last) {
        auto it = table->find(seg);
        if (last) {
            if (it == table->end()) table->emplace(std::string(seg), std::move(value));
            else it->second = std::move(value);
            return true;
        }
        if (it == table->end()) it = table->emplace(std::string(seg), ParamValue(ParamTree{})).first;
        table = it->second.get<ParamTree>();
        return true;
    });
    return {};
}

std::optional<ParamValue> param_tree_remove(ParamTree& tree, std::string_view path) {
    ParamTree* table = &tree;
    std::optional<ParamValue> removed;
    for_each_segment(path, [&](std::string_view seg, bool last) {
        auto it = table->find(seg);
        if (it == table->end()) return false;
        if (last) {
            removed = std::move(it->second);
            table->erase(it);
            return true;
        }
        table = it->second.get<ParamTree>();
        return table != nullptr;
    });
    return removed;
}

bool prune_empty_tables(ParamTree& tree) {
    for (auto it = tree.begin(); it != tree.end();) {
        ParamTree* sub = it->second.get<ParamTree>();
        if (sub && prune_empty_tables(*sub)) it = tree.erase(it);
        else ++it;
    }
    return tree.empty();
}

bool normalize_param_tree(std::uint8_t device_type, ParamTree& tree) {
    const bool was_empty = tree.empty();
    ParamTree snapshot = tree;
    snapshot.erase("meta");
    prune_empty_tables(snapshot);
    tree.erase("meta");
    if (device_type == kDeviceTypeGlove) normalize_glove(tree);
    prune_empty_tables(tree);
    return tree != snapshot || (!was_empty && tree.empty());
}

ParamStorePtr param_store_new(std::string sn, std::uint8_t device_type, std::optional<std::string> user_id,
                              ParamTree tree) {
    const bool dirty = normalize_param_tree(device_type, tree);
    return std::make_shared<SdkParamStore>(std::move(sn), device_type, std::move(user_id), std::move(tree), dirty);
}

SdkResult<bool> earlier_name_is_this_devices(std::string_view user_id, std::string_view sn) {
    auto earlier = earlier_param_file_path(user_id, sn);
    if (!earlier) return std::unexpected(std::move(earlier.error()));
    if (!*earlier) return false;
    // The previous version's file, as it was before the 16-byte device saved over it: still this
    // device's too.
    if (exists_here(earlier_copy_of(**earlier))) return true;
    auto tree = read_param_tree(**earlier);
    if (tree) return !written_by_this_version(*tree);
    if (tree.error().damaged) return true;  // no marker to be seen: as the previous version's
    return std::unexpected(std::move(tree.error().error));
}

SdkResult<path> param_file_to_read(std::string_view user_id, std::string_view sn) {
    auto today = param_file_path(user_id, sn);
    if (!today) return today;
    auto earlier = earlier_param_file_path(user_id, sn);
    if (!earlier) return std::unexpected(std::move(earlier.error()));
    if (!*earlier || exists_here(*today)) return today;
    // Until this device has saved its own: the previous version's file under the earlier name
    // while no 16-byte device has saved over it, else the copy that device's save kept of it.
    // The copy is kept only when the 16-byte device saved over that file: from then on the file is
    // that device's, whatever it holds now (damaged, say), and the copy is what this device had.
    if (path copy = earlier_copy_of(**earlier); exists_here(copy)) return copy;
    if (exists_here(**earlier)) {
        auto tree = read_param_tree(**earlier);
        if (!tree && !tree.error().damaged) return std::unexpected(std::move(tree.error().error));
        if (!tree || !written_by_this_version(*tree)) return std::move(**earlier);
    }
    return today;
}

SdkResult<ParamTree> read_param_file(std::string_view sn, std::string_view user_id) {
    auto p = param_file_to_read(user_id, sn);
    if (!p) return std::unexpected(std::move(p.error()));
    auto tree = read_param_tree(*p);
    if (!tree) return std::unexpected(std::move(tree.error().error));
    return std::move(*tree);
}

SdkResult<std::optional<path>> set_aside_param_file(std::string_view sn, std::string_view user_id) {
    auto p = param_file_path(user_id, sn);
    if (!p) return std::nullopt;
    // Only a file read whole and unchanging that no reader takes is moved; one that loads now, or
    // could not be read for a reason of the system, stays where it is.
    auto seen = read_param_tree(*p);
    if (seen) return std::nullopt;
    if (!seen.error().damaged)
        return std::unexpected(SdkError::internal("param file " + p->string() + " left in place: " + seen.error().error.text()));
    const auto stamp = file_stamp(*p);
    const std::string base = p->string() + ".unreadable-" + file_name_time();
    for (int n = 1;; ++n) {
        const path aside = n == 1 ? path(base) : path(base + "-" + std::to_string(n));
        const int err = move_no_replace(*p, aside);
        if (err == 0) {
            if (stamp && file_stamp(aside) == stamp) return aside;
            // Another program wrote the file between the check and the move: it goes back.
            if (move_no_replace(aside, *p) == 0) return std::nullopt;
            return std::unexpected(SdkError::internal("param file " + p->string() + " changed while it was moved aside; it is now " + aside.string()));
        }
        if (err == ENOENT) return std::nullopt;
        if (err != EEXIST || n == 100) {
            return std::unexpected(
                SdkError::internal("failed to move unreadable param file " + p->string() + " aside: " + os_error_text(err)));
        }
    }
}

SdkResult<ParamStorePtr> load_device_param_store(std::string sn, std::uint8_t device_type) {
    auto user = current_sdk_user_id();
    if (!user) return std::unexpected(std::move(user.error()));
    auto tree = read_param_file(sn, *user);
    if (!tree) return std::unexpected(std::move(tree.error()));
    return param_store_new(std::move(sn), device_type, std::move(*user), std::move(*tree));
}

void param_store_replace_for_user(SdkParamStore& store, std::string user_id, ParamTree tree) {
    const bool changed = normalize_param_tree(store.device_type, tree);
    {
        std::unique_lock values(store.values_mu);
        store.saved = tree;
        store.set_paths.clear();  // what was set for the user before is lost with the values
        store.values = std::move(tree);
        std::unique_lock user(store.user_mu);
        store.user_id = std::move(user_id);
        std::unique_lock runtime(store.runtime_mu);
        store.runtime_values.clear();
        store.dirty.store(changed);
    }
    clear_hand_model_cache(store);
    store.generation.fetch_add(1);
}

bool param_names_a_file(std::string_view path) {
    return std::find(std::begin(kFileKeys), std::end(kFileKeys), path) != std::end(kFileKeys);
}

std::optional<ParamValue> param_store_get(const SdkParamStore& store, std::string_view path) {
    std::shared_lock values(store.values_mu);
    {
        std::shared_lock runtime(store.runtime_mu);
        if (const ParamValue* v = param_tree_find(store.runtime_values, path)) return *v;
    }
    if (const ParamValue* v = param_tree_find(store.values, path)) return *v;
    return std::nullopt;
}

SdkResult<> param_store_set(SdkParamStore& store, std::string_view path, ParamValue value) {
    if (auto r = validate_sdk_param_key(store.device_type, path); !r) return r;
    if (is_runtime_only_param(store.device_type, path)) {
        std::unique_lock values(store.values_mu);
        param_tree_remove(store.values, path);
        std::unique_lock runtime(store.runtime_mu);
        return param_tree_insert(store.runtime_values, path, std::move(value));
    }
    if (auto r = check_storable(path, value); !r) return r;
    {
        std::unique_lock values(store.values_mu);
        if (auto r = insert_storable(store.values, path, std::move(value)); !r) return r;
        store.set_paths.emplace(path);
        store.dirty.store(true);
    }
    if (is_hand_model_param(path)) {
        clear_hand_model_cache(store);
        store.generation.fetch_add(1);
    }
    return {};
}

SdkResult<> param_store_set_many(SdkParamStore& store, std::string_view expected_user,
                                 std::vector<std::pair<std::string, ParamValue>> updates) {
    for (const auto& [path, value] : updates) {
        if (auto r = validate_sdk_param_key(store.device_type, path); !r) return r;
        if (is_runtime_only_param(store.device_type, path)) continue;
        if (auto r = check_storable(path, value); !r) return r;
    }
    bool hand_model = false;
    std::vector<std::pair<std::string, ParamValue>> runtime;
    {
        std::unique_lock values(store.values_mu);
        if (auto r = check_sdk_user_unchanged(store, expected_user); !r) return r;
        ParamTree next = store.values;
        for (auto& [path, value] : updates) {
            if (is_runtime_only_param(store.device_type, path)) {
                param_tree_remove(next, path);
                runtime.emplace_back(path, std::move(value));
                continue;
            }
            if (auto r = param_tree_insert(next, path, std::move(value)); !r) return r;
            hand_model = hand_model || is_hand_model_param(path);
        }
        // The batch's keys are this store's sets once the batch is saved, not before.
        const auto set_before = store.set_paths;
        for (const auto& [path, value] : updates)
            if (!is_runtime_only_param(store.device_type, path)) store.set_paths.emplace(path);
        if (auto r = save_param_file(store, expected_user, next); !r) {
            store.set_paths = set_before;
            return r;
        }
        store.values = std::move(next);
        store.dirty.store(false);
    }
    if (!runtime.empty()) {
        std::unique_lock rt(store.runtime_mu);
        for (auto& [path, value] : runtime) {
            if (auto r = param_tree_insert(store.runtime_values, path, std::move(value)); !r) return r;
        }
    }
    if (hand_model) {
        clear_hand_model_cache(store);
        store.generation.fetch_add(1);
    }
    return {};
}

SdkResult<std::string> require_sdk_user(const SdkParamStore& store) {
    std::shared_lock user(store.user_mu);
    if (!store.user_id) return std::unexpected(SdkError::internal("SDK user is not available"));
    return *store.user_id;
}

SdkResult<> check_sdk_user_unchanged(const SdkParamStore& store, std::string_view expected) {
    std::shared_lock user(store.user_mu);
    if (!store.user_id) return std::unexpected(SdkError::internal("SDK user is not available"));
    if (*store.user_id != expected) {
        return std::unexpected(SdkError::internal("SDK user changed during operation: expected '" +
                                                  std::string(expected) + "', current '" + *store.user_id + "'"));
    }
    return {};
}

SdkResult<> save_param_file(SdkParamStore& store, std::string_view user_id, ParamTree& values) {
    normalize_param_tree(store.device_type, values);
    values.erase("meta");
    prune_empty_tables(values);
    auto p = param_file_path(user_id, store.device_sn);
    if (!p) return std::unexpected(std::move(p.error()));
    const path dir = p->parent_path();
    std::error_code ec;
    if (values.empty() && !std::filesystem::is_directory(dir, ec)) {
        // No directory, no file: nothing to merge with or remove.
        store.saved.clear();
        store.set_paths.clear();
        store.dirty.store(false);
        return {};
    }
    if (auto r = ensure_owner_subdir(user_id, dir); !r) return r;
    auto lock = lock_directory(dir, kParamLockAttempts);
    if (!lock) {
        if (lock.error() == EWOULDBLOCK)
            return std::unexpected(SdkError::internal("timed out waiting to lock param directory " + dir.string()));
        return std::unexpected(
            SdkError::internal("failed to lock param directory " + dir.string() + ": " + os_error_text(lock.error())));
    }

    // The file as it is now, with what another process (or another store of this device) saved
    // since this store read it; this store's own changes go on top. Until a file has today's
    // name, that is the earlier name's file: it is read, never moved or changed.
    auto from = param_file_to_read(user_id, store.device_sn);
    if (!from) return std::unexpected(std::move(from.error()));
    const bool earlier = *from != *p;
    auto earlier_path = earlier_param_file_path(user_id, store.device_sn);
    if (!earlier_path) return std::unexpected(std::move(earlier_path.error()));
    // The first save under today's name while the earlier name's file is another device's by now:
    // what this store read from it while it was the previous version's is this store's own.
    const bool first_after_marked = !earlier && *earlier_path && !std::filesystem::exists(*p, ec) &&
                                    std::filesystem::exists(**earlier_path, ec);
    ParamTree merged;
    // The previous version's file under this 16-byte name, perhaps shared with longer serial
    // numbers: its bytes as read, kept beside it before this save writes over it.
    std::optional<std::string> shared_bytes;
    if (first_after_marked) {
        merged = values;
    } else if (auto now = read_param_tree(*from)) {
        if (!earlier && named_as_a_field(store.device_sn) && exists_here(*p) && !written_by_this_version(*now)) {
            auto bytes = read_file_bytes(*p, kMaxParamFileBytes);
            if (!bytes) {
                return std::unexpected(SdkError::internal("failed to read param file " + p->string() + ": " +
                                                          read_error_text(bytes.error())));
            }
            auto again = param::parse_toml_text(*bytes);
            if (!again || *again != *now) {
                return std::unexpected(SdkError::internal("param file " + p->string() +
                                                          " changed while it was saved over; nothing was written"));
            }
            shared_bytes = std::move(*bytes);
        }
        merged = std::move(*now);
        normalize_param_tree(store.device_type, merged);
        std::vector<KeyChange> changes;
        std::vector<std::string> at;
        diff_trees(store.saved, values, at, changes);
        // A set is a change even where the value compares equal to the one loaded: another
        // process may have saved a third since.
        for (const std::string& set : store.set_paths) {
            KeyChange c;
            for_each_segment(set, [&](std::string_view seg, bool) { return c.keys.emplace_back(seg), true; });
            if (const ParamValue* now = param_tree_find(values, set)) c.value = *now;
            changes.push_back(std::move(c));
        }
        for (const KeyChange& c : changes) apply_change(merged, c);
        normalize_param_tree(store.device_type, merged);
    } else if (now.error().damaged && earlier) {
        client::log(client::LogLevel::Warn, kParamsLog, "Param file {} could not be read ({}); {} is written without it",
                    from->string(), now.error().error.text(), p->string());
        merged = values;
    } else if (now.error().damaged) {
        // As a load does: the damaged file is kept aside, and this store's tree takes its place.
        auto aside = set_aside_param_file(store.device_sn, user_id);
        if (!aside || !*aside) {
            return std::unexpected(SdkError::internal(
                now.error().error.text() + "; " +
                (aside ? std::string("it changed or vanished before it could be moved aside; nothing was written")
                       : aside.error().text())));
        }
        client::log(client::LogLevel::Warn, kParamsLog,
                    "Param file {} could not be read before saving over it ({}); it was moved to {}", p->string(),
                    now.error().error.text(), (*aside)->string());
        merged = values;
    } else {
        return std::unexpected(std::move(now.error().error));
    }

    // Kept before anything replaces or removes the file, an emptied store's save included: the
    // longer devices read it until they save their own.
    if (shared_bytes) {
        const path copy = earlier_copy_of(*p);
        const path ctmp = dir / ("." + copy.filename().string() + "." + random_uuid_hex() + ".tmp");
        if (auto r = replace_file_atomically(copy, ctmp, *shared_bytes); !r) {
            return std::unexpected(SdkError::internal("failed to keep the previous version's param file " + p->string() +
                                                      " as " + copy.string() + ": " + os_error_text(r.error().err) +
                                                      "; nothing was written"));
        }
        client::log(client::LogLevel::Info, kParamsLog,
                    "Param file {} of the previous version is kept as {} for the devices whose serial numbers begin with "
                    "its name",
                    p->string(), copy.string());
    }
    // An emptied store keeps a file holding only meta where the earlier name's file would be read
    // again in its place.
    if (merged.empty() && !(*earlier_path && (exists_here(**earlier_path) || exists_here(earlier_copy_of(**earlier_path))))) {
        if (unlink(p->c_str()) != 0 && errno != ENOENT) {
            return std::unexpected(
                SdkError::internal("failed to remove empty param file " + p->string() + ": " + os_error_text(errno)));
        }
        values.clear();
        store.saved.clear();
        store.set_paths.clear();
        store.dirty.store(false);
        return {};
    }
    ParamTree written = merged;
    ParamTree meta;
    meta.emplace("device_sn", ParamValue(store.device_sn));
    meta.emplace("last_modified", ParamValue(timestamp_now()));
    meta.emplace(std::string(kWholeSnNameKey), ParamValue(true));
    written.insert_or_assign("meta", ParamValue(std::move(meta)));
    const std::string text = param::to_toml_text(written);
    // What read_param_file would refuse is never written: the file stays loadable.
    if (auto over = over_limit(text.size(), kMaxParamFileBytes))
        return std::unexpected(SdkError::internal("param file " + p->string() + " left unchanged: " + *over));
    if (auto shape = param::check_toml_shape(text); !shape)
        return std::unexpected(SdkError::internal("param file " + p->string() + " left unchanged: " + shape.error()));
    const path tmp = dir / ("." + p->filename().string() + "." + random_uuid_hex() + ".tmp");
    if (auto r = replace_file_atomically(*p, tmp, text); !r) {
        const std::string why = os_error_text(r.error().err);
        switch (r.error().step) {
        case FileReplaceError::Step::Create:
            return std::unexpected(SdkError::internal("failed to create temporary param file " + tmp.string() + ": " + why));
        case FileReplaceError::Step::Write:
            return std::unexpected(SdkError::internal("failed to write temporary param file " + tmp.string() + ": " + why));
        case FileReplaceError::Step::Sync:
            return std::unexpected(SdkError::internal("failed to sync temporary param file " + tmp.string() + ": " + why));
        case FileReplaceError::Step::Rename:
            return std::unexpected(SdkError::internal("failed to replace param file " + p->string() + " with " +
                                                      tmp.string() + ": " + why));
        }
    }
    values = std::move(written);  // meta stays, so meta.last_modified reads the time of this save
    store.saved = std::move(merged);
    store.set_paths.clear();
    store.dirty.store(false);
    return {};
}

void clear_hand_model_cache(SdkParamStore& store) {
    std::unique_lock cache(store.cache_mu);
    store.hand_model_cache = {};
}

SdkResult<> param_store_save(SdkParamStore& store) {
    auto user = require_sdk_user(store);
    if (!user) return std::unexpected(std::move(user.error()));
    std::unique_lock values(store.values_mu);
    if (auto r = check_sdk_user_unchanged(store, *user); !r) return r;
    if (!store.dirty.load()) return {};
    return save_param_file(store, *user, store.values);
}

}  // namespace kova::sdk

namespace kova::sdk {

void set_param_file_read_observer(ParamFileReadObserver observer) { g_read_observer.store(observer); }

}  // namespace kova::sdk
