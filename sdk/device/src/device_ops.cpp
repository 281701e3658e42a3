/*
 * Lists what a device offers, runs its untyped operations and checks the commands of the
 * second-generation hand. Listings join the device's resource table with the host-computed
 * definitions whose dependencies can be met. Actions validate the caller's path, convert it to
 * slash form and send ready-made bytes, and the joint functions build on that by prefixing the
 * joint's path. The hand checks keep value rules apart from joint-count rules, so a caller needing
 * both must call both.
 */
#include "kova/sdk/device_ops.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "kova/client/log.hpp"
#include "kova/core/debug_text.hpp"
#include "kova/core/postcard.hpp"
#include "kova/sdk/command_checks.hpp"

namespace kova::sdk {

using client::LogLevel;
using client::log;

// -- listings ------------------------------------------------------------------------------------

namespace {

ResourceEntry resource_of(const client::ResourceInfo& r) {
    return ResourceEntry{r.path, r.schema_id, r.can_get(), r.can_set(), r.can_sub(), r.can_pub(), r.can_exec(), r.encoding};
}

// Gives a host-computed definition the same entry shape as a device resource; its encoding is
// reported as Postcard.
ResourceEntry resource_of(const VirtualResourceDef& d) {
    using A = ResourceAccess;
    return ResourceEntry{std::string(d.name), d.output_schema_id, d.has(A::Get), d.has(A::Set), d.has(A::Sub),
                         d.has(A::Pub),       d.has(A::Action),  client::PayloadEncoding::Postcard};
}

// Log form of a name list: a and b give ["a", "b"], and an empty list gives [].
std::string quoted(const auto& names) {
    std::string out = "[";
    bool first = true;
    for (const auto& n : names) {
        if (!first) out += ", ";
        first = false;
        out += "\"" + std::string(n) + "\"";
    }
    return out + "]";
}

// Calls f(def, available) for each record of the device's table, under the entries' read lock.
template <class F>
bool scan_available(std::string_view device_id, std::string_view op, F&& f) {
    auto& hub = subscription_hub_init();
    auto entries = hub.device_entries.read();
    auto it = entries->find(std::string(device_id));
    // For an unregistered device f is not called, so the listings built on this come back empty
    // after the warning.
    if (it == entries->end()) {
        log(LogLevel::Warn, kHubLog, "{}: device '{}' not registered", op, device_id);
        return false;
    }
    const auto table = virtual_resource_defs(it->second.device_type);
    for (const auto& def : table) {
        bool ok = true;
        for (auto dep : def.dependencies) {
            // Each dependency starts with a fresh path, since the set describes a single descent.
            std::unordered_set<std::string> path;
            if (!dep_available(dep, it->second.real_resources, table, path)) {
                ok = false;
                break;
            }
        }
        // Unavailable definitions are passed on too, which lets the topic listing log why one was
        // left out.
        f(def, ok, it->second.real_resources);
    }
    return true;
}

}  // namespace

// Walks the dependencies depth first, with path holding the names on the current descent. If A
// needs B and B needs the real resource x, then x succeeds, so B and A do. If B needs A instead, A
// is met again on its own path and both fail. An unknown name fails as well.
bool dep_available(std::string_view name, const std::unordered_set<std::string>& real_resources,
                   std::span<const VirtualResourceDef> table, std::unordered_set<std::string>& path) {
    const std::string key(name);
    if (!path.insert(key).second) return false;  // met again on its own path: a cycle
    bool ok = false;
    // A real resource settles the question, even if the table has a definition of the same name.
    if (real_resources.contains(key)) {
        ok = true;
    } else {
        for (const auto& d : table) {
            if (d.name != name) continue;
            // A definition without dependencies stays available, as the loop below then has
            // nothing to refuse.
            ok = true;
            for (auto dep : d.dependencies) {
                if (!dep_available(dep, real_resources, table, path)) {
                    ok = false;
                    break;
                }
            }
            // The first definition with this name decides; later ones with the same name are not
            // tried.
            break;
        }
    }
    // Removed on the way out so that a sibling may meet the name again. If A needs B and C and
    // both need D, leaving D in the set would make C's check look like a cycle.
    path.erase(key);
    return ok;
}

std::vector<TopicEntry> available_virtual_topics(std::string_view device_id, bool include_internal) {
    std::vector<TopicEntry> out;
    scan_available(device_id, "available_virtual_topics", [&](const VirtualResourceDef& d, bool ok, const auto& real) {
        // This filter comes before the availability test, so definitions the caller did not ask
        // for are not logged as unavailable.
        if (!d.has(ResourceAccess::Sub) || (d.internal && !include_internal)) return;
        if (!ok) {
            log(LogLevel::Debug, kHubLog, "virtual topic '{}' unavailable: dependency check failed (deps={}, real={})",
                d.name, quoted(d.dependencies), quoted(real));
            return;
        }
        out.push_back(TopicEntry{std::string(d.name), d.output_schema_id, true, d.has(ResourceAccess::Pub), d.global,
                                 client::PayloadEncoding::Postcard});
    });
    return out;
}

std::vector<ResourceEntry> available_virtual_resources(std::string_view device_id, bool include_internal) {
    std::vector<ResourceEntry> out;
    scan_available(device_id, "available_virtual_resources", [&](const VirtualResourceDef& d, bool ok, const auto&) {
        if (!ok || (d.internal && !include_internal)) return;
        out.push_back(resource_of(d));
    });
    return out;
}

// Internal entries are treated differently by source: the device's own are dropped, the
// host-computed ones are kept. Device topics are marked as not global, so unique_global_topics can
// pick host-computed ones alone from this list.
std::vector<TopicEntry> collect_topics(const Device& d) {
    std::vector<TopicEntry> out;
    for (const auto& r : client::device_resources(*d.handle)) {
        if (r.internal || !(r.can_sub() || r.can_pub())) continue;
        out.push_back(TopicEntry{r.path, r.schema_id, r.can_sub(), r.can_pub(), false, r.encoding});
    }
    auto v = available_virtual_topics(d.sn, true);
    out.insert(out.end(), std::make_move_iterator(v.begin()), std::make_move_iterator(v.end()));
    return out;
}

std::vector<ResourceEntry> collect_resources(const Device& d, bool include_internal_device, bool include_internal_virtual) {
    std::vector<ResourceEntry> out;
    for (const auto& r : client::device_resources(*d.handle)) {
        if (r.internal && !include_internal_device) continue;
        out.push_back(resource_of(r));
    }
    auto v = available_virtual_resources(d.sn, include_internal_virtual);
    out.insert(out.end(), std::make_move_iterator(v.begin()), std::make_move_iterator(v.end()));
    return out;
}

std::vector<TopicEntry> unique_global_topics(std::span<const TopicEntry> entries) {
    std::vector<TopicEntry> out;
    std::unordered_set<std::string> seen;
    for (const auto& e : entries) {
        // The global test runs first, so a non-global entry does not use up its path for a global
        // one that follows.
        if (e.global && seen.insert(e.path).second) out.push_back(e);
    }
    return out;
}

std::vector<ResourceEntry> list_resources(const Device& d) { return collect_resources(d, false, false); }

std::vector<std::string> list_node_paths(const Device& d) {
    std::vector<std::string> out;
    // Keeps the table locked until the function returns; the paths are copied out, so the result
    // does not depend on the lock.
    auto table = d.handle->lock_resource_table();
    for (const auto& [id, node] : table.table.nodes) out.push_back(node.path);
    return out;
}

// Lists the device's own readable or writable resources, without internal or host-computed ones,
// in the dotted form that validate_param_path accepts.
std::vector<Param> list_params(const Device& d) {
    std::vector<Param> out;
    for (const auto& r : client::device_resources(*d.handle)) {
        if (!(r.can_get() || r.can_set()) || r.internal) continue;
        std::string p = r.path;
        // Strips all leading slashes, so "/sensor/gain" ends up as "sensor.gain" after the
        // replacement below. A path made of slashes alone becomes empty.
        p.erase(0, p.find_first_not_of('/') == std::string::npos ? p.size() : p.find_first_not_of('/'));
        std::replace(p.begin(), p.end(), '/', '.');
        out.push_back(Param{std::move(p), r.schema_id, r.can_get(), r.can_set()});
    }
    return out;
}

// -- operations ----------------------------------------------------------------------------------

SdkResult<> device_disconnect(const Device& d) {
    const std::string sn = d.handle->sn;
    // Prefers the state the Device carries and looks one up by serial number if it has none.
    if (auto st = d.log_state ? d.log_state : device_log_state(sn)) {
        reset_log_state(*st);
        log(LogLevel::Debug, kDeviceLog, "[{}] Reset log subscription state for reconnection", d.handle->name);
    }
    auto hook = manager_disconnect_hook();
    if (!hook) return std::unexpected(SdkError::internal("SDK manager not initialised"));
    // The manager is addressed by the device's name, whereas the log state above goes by serial
    // number.
    return hook(d.handle->name);
}

// Each check yields its own error, from a malformed path through a lost connection, an unknown
// path and missing publish access to an unsupported backend. The publisher is opened after all of
// them pass.
SdkResult<client::RawPublisher> publish_raw(const Device& d, std::string_view path) {
    if (auto ok = validate_topic_path(path); !ok) return std::unexpected(ok.error());
    // Tested before the lookup so that a lost device reports Disconnected rather than a missing
    // path.
    if (!client::device_is_connected(*d.handle)) return std::unexpected(SdkError::of(SdkError::Kind::Disconnected));
    auto entry = lookup_node_info(*d.handle, path);
    if (!entry) return std::unexpected(SdkError::path_not_found(std::string(path)));
    if (!entry->can_pub) return std::unexpected(SdkError::access_denied(std::string(path), "PUB"));
    if (d.handle->kind() == client::BackendKind::Direct) {
        return std::unexpected(
            into_sdk_error(client::ClientError::protocol("publish_raw only supported on Zenoh backend")));
    }
    auto p = client::open_raw_publisher(*d.handle, path);
    if (!p) return std::unexpected(device_detail::map_client_error(std::move(p.error()), path));
    return std::move(*p);
}

SdkResult<> save_params(const ParamStorePtr& store) {
    if (!store) return std::unexpected(SdkError::internal("no parameter store"));
    return param_store_save(*store);
}

SdkResult<> device_action_request(const Device& d, std::string_view path, std::span<const std::uint8_t> payload) {
    if (auto ok = validate_param_path(path); !ok) return std::unexpected(ok.error());
    warn_deprecated_param(d, path);
    // The converted path is used for lookup and sending, while errors below name the path as the
    // caller wrote it.
    const std::string rpath = to_resource_path(path);
    auto res = client::find_resource(*d.handle, rpath);
    if (!res) return std::unexpected(SdkError::path_not_found(std::string(path)));
    auto sent = client::detail::set_raw(*d.handle, *res, rpath, payload);
    if (!sent) return std::unexpected(device_detail::map_client_error(std::move(sent.error()), path));
    return {};
}

// A field that is not text is an ordinary case here, so it gives no value instead of an error.
std::optional<std::string> feedback_field_text(std::span<const std::uint8_t> bytes, std::uint16_t schema_id) {
    if (schema_id != 12) return std::nullopt;
    auto text = core::decode_postcard<std::string>(bytes);
    if (!text) return std::nullopt;
    return std::move(*text);
}

// -- second-generation hand ------------------------------------------------------------------------

namespace {
constexpr std::array<std::string_view, 5> kHand2Fingers{"thumb", "index", "middle", "ring", "pinky"};
}  // namespace

// Each joint carries its own copy of the Device, so an entry can be used without the list it came
// from.
Hand2Joints hand2_joints_new(Device d) {
    Hand2Joints out{d, {}};
    out.joints.reserve(kHand2JointCount);
    for (std::size_t i = 0; i < kHand2JointCount; ++i) {
        // Four joints per finger, counted from 1: index 5 gives finger 5 / 4 = 1 and joint 5 % 4 +
        // 1 = 2, hence "index/S2". The joint count must not exceed four times the number of
        // fingers, or the finger lookup runs past its array.
        out.joints.push_back(Hand2Joint{d, client::format("{}/S{}", kHand2Fingers[i / 4], i % 4 + 1)});
    }
    return out;
}

// Returns a copy of the entry. Valid indexes run from 0 to size - 1, so an empty list refuses
// every index.
std::expected<Hand2Joint, Hand2Error> hand2_joint_entry(const Hand2Joints& joints, std::size_t index) {
    if (index >= joints.joints.size()) return std::unexpected(Hand2Error::invalid_joint_index(index));
    return joints.joints[index];
}

std::string child_path(const Hand2Joint& joint, std::string_view name) { return joint.path + "/" + std::string(name); }

namespace {
std::string float_text(float v) {
    std::string out;
    core::append_plain_number(out, v, true);
    return out;
}
// Shortest form ("-3", "1e+39"): a limit far beyond f32 must not print hundreds of digits.
std::string float_text(double v) {
    if (std::isnan(v)) return "NaN";
    // The shortest round-trip form of a double needs at most 24 characters, so the conversion
    // fits. It writes no terminator, which is why the string ends at r.ptr.
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// The finite-field rule of a joint command; `where` names the joint within a frame.
std::expected<void, Hand2Error> check_joint_command(const core::schemas::JointCommand& j, std::string_view where) {
    // Checked in this order, and the first bad field ends the check. A NaN velocity in joint 3 of
    // a frame is reported as "joint_command joints[3].velocity must be finite".
    const std::pair<const char*, float> fields[] = {{"position", j.position}, {"velocity", j.velocity}, {"effort", j.effort}};
    for (const auto& [name, v] : fields) {
        if (!std::isfinite(v))
            return std::unexpected(Hand2Error::invalid_parameter(client::format(
                "joint_command {}{} must be finite (no NaN/Infinity), got {}", where, name, float_text(v))));
    }
    return {};
}
}  // namespace

std::expected<void, Hand2Error> check_command(const core::schemas::JointCommandFrame& frame) {
    for (std::size_t k = 0; k < std::size(frame.joints); ++k)
        if (auto ok = check_joint_command(frame.joints[k], client::format("joints[{}].", k)); !ok) return ok;
    return {};
}

std::expected<void, Hand2Error> check_command(const core::schemas::JointCommand& command) {
    // A single joint needs no prefix, so the message names just the field.
    return check_joint_command(command, "");
}

std::expected<void, Hand2Error> check_command(const core::schemas::MitParam& param) {
    return validate_mit_param(param.kp, param.kd);
}

std::expected<void, Hand2Error> check_command(const core::schemas::EffortLimitVec& limits) {
    for (std::size_t i = 0; i < limits.joints.size(); ++i) {
        const float x = limits.joints[i];
        // NaN fails the finite test and infinity does too; zero is a valid limit.
        if (!std::isfinite(x) || x < 0.0f)
            return std::unexpected(Hand2Error::invalid_parameter(client::format(
                "effort_limit[{}] must be a non-negative finite value, got {}", i, float_text(x))));
    }
    return {};
}

// Stops at the first bad joint; the message is that of the single-parameter check and gives no
// joint index.
std::expected<void, Hand2Error> check_command(const core::schemas::MitParams& params) {
    for (const auto& p : params.joints)
        if (auto ok = validate_mit_param(p.kp, p.kd); !ok) return ok;
    return {};
}

// Looks at the length alone; the values are the business of check_command.
std::expected<void, Hand2Error> check_hand2_joint_count(const core::schemas::EffortLimitVec& limits) {
    if (limits.joints.size() == kHand2JointCount) return {};
    return std::unexpected(Hand2Error::invalid_parameter(
        client::format("effort_limit expects 20 joints (flat-20), got {}", limits.joints.size())));
}

std::expected<void, Hand2Error> check_hand2_joint_count(const core::schemas::MitParams& params) {
    if (params.joints.size() == kHand2JointCount) return {};
    return std::unexpected(Hand2Error::invalid_parameter(
        client::format("mit_params expects 20 joints (flat-20), got {}", params.joints.size())));
}

std::expected<void, Hand2Error> check_joint_command_count(std::size_t count) {
    if (count == kHand2JointCount) return {};
    return std::unexpected(
        Hand2Error::invalid_parameter(client::format("joint_command expects 20 joints (flat-20), got {}", count)));
}

namespace {
// One rule for both widths. A double of 1e39 is finite but above the float maximum of about
// 3.4e38, so it is refused, and the message prints the value in the caller's own width.
template <class F>
std::expected<void, Hand2Error> check_effort_limit_of(F limit) {
    // an f64 limit beyond what f32 holds is refused as the f32 form refuses its infinity
    if (!std::isfinite(limit) || limit < F(0) || !std::isfinite(static_cast<float>(limit)))
        return std::unexpected(Hand2Error::invalid_parameter(
            client::format("effort_limit must be a non-negative finite value, got {}", float_text(limit))));
    return {};
}
}  // namespace

std::expected<void, Hand2Error> check_joint_effort_limit(float limit) { return check_effort_limit_of(limit); }
std::expected<void, Hand2Error> check_joint_effort_limit(double limit) { return check_effort_limit_of(limit); }

std::expected<void, Hand2Error> validate_mit_param(float kp, float kd) {
    // Must stay a separate test: NaN compares false with 0, so the sign test below would let it
    // through.
    if (!std::isfinite(kp) || !std::isfinite(kd)) {
        return std::unexpected(Hand2Error::invalid_parameter("MitParam fields must be finite (no NaN/Infinity)"));
    }
    if (kp < 0 || kd < 0) return std::unexpected(Hand2Error::invalid_parameter("MitParam fields (kp, kd) must be non-negative"));
    return {};
}

namespace {
// "<finger>/S<k>" (or with a '.'), k from 1 to 4: a joint of the hand.
bool is_hand2_joint(std::string_view path) {
    for (auto f : kHand2Fingers) {
        // The length test comes first and keeps the indexing in range. For "thumb/S1" the size is
        // 5 + 3 = 8, the separator sits at 5, the S at 6 and the digit at 7.
        const bool sep = path.size() == f.size() + 3 && (path[f.size()] == '/' || path[f.size()] == '.');
        if (sep && path.starts_with(f) && path[f.size() + 1] == 'S' && path.back() >= '1' && path.back() <= '4')
            return true;
    }
    return false;
}

// Gives the name used in error messages. The whole hand's and a single joint's effort limit share
// one name.
std::string_view hand_value_name(HandValue what) {
    switch (what) {
    case HandValue::EffortLimits: return "effort_limit";
    case HandValue::MitParams: return "mit_params";
    case HandValue::MitParam: return "mit_param";
    case HandValue::JointCommands: return "joint_command";
    case HandValue::JointCommand: return "command";
    case HandValue::JointEffortLimit: return "effort_limit";
    case HandValue::None: break;
    }
    return "";
}
}  // namespace

// Classifies a path by its last part and, where that is ambiguous, by whether a joint precedes it.
// "/thumb/S1/effort_limit" splits into "thumb/S1" and "effort_limit" and gives JointEffortLimit,
// while a bare "effort_limit" gives EffortLimits. Slashes and dots both separate.
HandValue hand2_value_at(std::string_view path) {
    if (path.starts_with('/')) path.remove_prefix(1);
    const auto cut = path.find_last_of("/.");
    const std::string_view leaf = cut == std::string_view::npos ? path : path.substr(cut + 1);
    // Without a separator there is no part before the leaf, so cut must be tested before it is
    // used as a length.
    const bool joint = cut != std::string_view::npos && is_hand2_joint(path.substr(0, cut));
    if (leaf == "effort_limit") return joint ? HandValue::JointEffortLimit : HandValue::EffortLimits;
    if (leaf == "mit_params") return HandValue::MitParams;
    if (leaf == "mit_param") return HandValue::MitParam;
    if (leaf == "joint_command") return HandValue::JointCommands;
    // "command" is a common word: only a joint's says what it carries
    if (leaf == "command" && joint) return HandValue::JointCommand;
    return HandValue::None;
}

// Checks that a flat number list divides into whole entries, not that it covers the hand: for
// MitParams 40 values pass as 20 pairs, 41 are refused, and 6 pass here as 3 pairs.
std::expected<void, Hand2Error> check_flat_count(HandValue what, std::size_t count) {
    const char* per = nullptr;
    bool ok = true;
    switch (what) {
    case HandValue::MitParams: per = "(kp, kd) per joint", ok = count % 2 == 0; break;
    case HandValue::MitParam: per = "(kp, kd)", ok = count == 2; break;
    case HandValue::JointCommands: per = "(position, velocity, effort) per joint", ok = count % 3 == 0; break;
    case HandValue::JointCommand: per = "(position, velocity, effort)", ok = count == 3; break;
    case HandValue::JointEffortLimit: per = "one joint's limit", ok = count == 1; break;
    // EffortLimits and None accept any count. ok stays true for them, so the null per does not
    // reach the message.
    default: break;
    }
    if (ok) return {};
    return std::unexpected(Hand2Error::invalid_parameter(
        client::format("{} takes {}, got {} values", hand_value_name(what), per, count)));
}

// Interleaves the pairs by joint as kp0, kd0, kp1, kd1 and so on, which gives two values per
// joint.
std::vector<float> flat_form(const core::schemas::MitParams& params) {
    std::vector<float> out;
    out.reserve(2 * params.joints.size());
    for (const auto& p : params.joints) {
        out.push_back(p.kp);
        out.push_back(p.kd);
    }
    return out;
}

std::vector<float> flat_form(const core::schemas::JointCommandFrame& frame) {
    std::vector<float> out;
    out.reserve(3 * std::size(frame.joints));
    // Three values per joint in the order position, velocity, effort, the same order
    // check_flat_count names in its message.
    for (const auto& j : frame.joints) out.insert(out.end(), {j.position, j.velocity, j.effort});
    return out;
}

namespace detail {

std::expected<void, Hand2Error> refuse_as(HandValue what, std::string_view type) {
    // Indexed by the numeric value of HandValue, so a change to that enum must be matched here
    // entry by entry.
    static constexpr std::string_view kWhat[] = {"", "effort limits", "MIT parameters", "MIT parameters",
                                                 "joint commands", "joint commands", "effort limits"};
    return std::unexpected(Hand2Error::invalid_parameter(client::format(
        "{} takes {}, which a {} value cannot hold", hand_value_name(what), kWhat[static_cast<int>(what)], type)));
}

// For a single joint command the list must hold at least one element, because front() is read
// without a test; further elements are ignored.
std::expected<void, Hand2Error> check_commands(HandValue what, const std::vector<core::schemas::JointCommand>& joints) {
    if (what == HandValue::JointCommand) return check_command(joints.front());
    // Has to precede the copy, which writes as many elements as the list holds into the frame's
    // joints.
    if (auto ok = check_joint_command_count(joints.size()); !ok) return ok;
    core::schemas::JointCommandFrame frame;
    std::copy(joints.begin(), joints.end(), std::begin(frame.joints));
    return check_command(frame);
}

}  // namespace detail

namespace {
// Sends the bytes to a path below the joint, such as "thumb/S1/motor_enable", and wraps an SDK
// error so that callers deal with one error type.
std::expected<void, Hand2Error> joint_action(const Hand2Joint& j, std::string_view suffix, std::span<const std::uint8_t> payload) {
    auto r = device_action_request(j.device, child_path(j, suffix), payload);
    if (!r) return std::unexpected(Hand2Error::sdk(std::move(r.error())));
    return {};
}
// Setting and clearing the origin go to the same path; just the first byte, 1 or 2, tells them
// apart.
constexpr std::array<std::uint8_t, 4> kSetOrigin{1, 0, 0, 0};
constexpr std::array<std::uint8_t, 4> kClearOrigin{2, 0, 0, 0};
}  // namespace

std::expected<void, Hand2Error> joint_set_origin(const Hand2Joint& j) { return joint_action(j, "od/aux/set_origin_ctrl", kSetOrigin); }
std::expected<void, Hand2Error> joint_clear_origin(const Hand2Joint& j) { return joint_action(j, "od/aux/set_origin_ctrl", kClearOrigin); }
// The action's path says everything here, so the payload is empty, as for the two motor actions
// below.
std::expected<void, Hand2Error> joint_clear_fault(const Hand2Joint& j) { return joint_action(j, "clear_fault", {}); }
std::expected<void, Hand2Error> joint_motor_enable(const Hand2Joint& j) { return joint_action(j, "motor_enable", {}); }
std::expected<void, Hand2Error> joint_motor_disable(const Hand2Joint& j) { return joint_action(j, "motor_disable", {}); }

// The action is a path from the device's root, not below a joint, and carries no payload. It
// passes the same validation as a parameter path, so a leading slash is refused and dots may
// separate levels.
std::expected<void, Hand2Error> run_device_action(const Device& d, std::string_view action) {
    auto r = device_action_request(d, action, {});
    if (!r) return std::unexpected(Hand2Error::sdk(std::move(r.error())));
    return {};
}

}  // namespace kova::sdk
