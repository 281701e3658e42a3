#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <set>
#include <random>

#include "kova/glove/shared.hpp"
#include "kova/json/writer.hpp"
#include "kova/rt/oneshot.hpp"
#include "kova/sdk/execute/calibrate.hpp"
#include "fitter.hpp"
#include "running.hpp"
#include "tarsel/calibrate.hpp"

namespace kova::sdk::calibrate {

namespace detail {
namespace {
std::atomic<Fitter> g_fitter{&tarsel::calibrate};
}  // namespace

void set_fitter(Fitter fitter) { g_fitter.store(fitter ? fitter : &tarsel::calibrate); }
}  // namespace detail

namespace {

using client::LogLevel;
namespace fs = std::filesystem;

constexpr std::array<std::string_view, 2> kProfileNames{"vedozuvi", "vedozuvi2"};
constexpr std::array<std::string_view, 2> kLegacyKeys{"calibration.hand_model_paths.hand_1",
                                                      "calibration.hand_model_paths.hand_2"};

struct Generated {
    fs::path path;
    std::uint8_t profile;
    std::string urdf;
};

std::string uuid_hex() {
    static thread_local std::mt19937_64 rng{std::random_device{}() ^ (std::uint64_t(std::random_device{}()) << 32)};
    std::array<std::uint8_t, 16> b;
    for (std::size_t i = 0; i < 16; i += 8) {
        const auto v = rng();
        for (std::size_t k = 0; k < 8; ++k) b[i + k] = std::uint8_t(v >> (8 * k));
    }
    b[6] = std::uint8_t((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = std::uint8_t((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (auto c : b) out += kHex[c >> 4], out += kHex[c & 0xF];
    return out;
}

void remove_all(const std::vector<Generated>& files) {
    std::error_code ec;
    for (const auto& g : files) fs::remove(g.path, ec);
}

// The files of this run until the parameters name them: removed when the run fails, or is dropped
// while it waits for a later profile's fit (no parameter names them then, so they are nobody's).
struct GeneratedFiles {
    std::vector<Generated> list;
    bool kept = false;
    GeneratedFiles() = default;
    GeneratedFiles(const GeneratedFiles&) = delete;
    GeneratedFiles& operator=(const GeneratedFiles&) = delete;
    ~GeneratedFiles() {
        if (!kept) remove_all(list);
    }
};

tarsel::Recordings to_tarsel(const PoseRecordings& in) {
    tarsel::Recordings out;
    for (const auto& [name, frames] : in) {
        auto& dst = out[name];
        dst.reserve(frames.size());
        for (const auto& f : frames) {
            tarsel::EmfPoseArray a;
            for (const auto& p : f.poses) {
                tarsel::EmfPose e;
                e.pose.position = {p.pose.position[0], p.pose.position[1], p.pose.position[2]};
                e.pose.orientation = {p.pose.orientation.x, p.pose.orientation.y, p.pose.orientation.z, p.pose.orientation.w};
                e.confidence = p.confidence;
                a.poses.push_back(e);
            }
            dst.push_back(std::move(a));
        }
    }
    return out;
}

using FitResult = std::expected<std::string, SdkError>;

// The fitted hand must reproduce every pose it was fitted to: a pose set no hand can explain (coil
// positions scaled, squeezed or moved apart by a glove fault, orientations still right) is otherwise
// fitted anyway, centimetres off, while the library still grades it passable. A real hand's poses
// are reproduced within 1 mm and 5 degrees (worst pose) on simulated coils; coil positions scaled
// by 2 or 0.35, or a pinch pose squeezed to 0.4, leave a pose over 3 mm or 12 degrees off. The limits
// lean towards accepting: a real glove's coils are noisier than simulated ones, and a refused
// calibration costs the wearer a new run.
constexpr double kMaxPosePositionErrorMm = 2.5;
constexpr double kMaxPoseRotationErrorDeg = 10.0;

// The run's error for a fit that leaves a pose unexplained.
std::optional<SdkError> unexplained_pose(const tarsel::CalibrationQuality& q, std::string_view profile) {
    double worst_pos = 0.0, worst_rot = 0.0;
    for (const auto& p : q.per_pose) worst_pos = std::max(worst_pos, p.rms_pos_err_mm), worst_rot = std::max(worst_rot, p.rms_rot_err_deg);
    client::log(LogLevel::Info, kEntryLog, "[calibrate] hand_profile={} fit: grade {}, worst pose {:.2f} mm and {:.1f} deg off", profile,
                q.grade, worst_pos, worst_rot);
    for (const auto& p : q.per_pose) {
        if (p.rms_pos_err_mm <= kMaxPosePositionErrorMm && p.rms_rot_err_deg <= kMaxPoseRotationErrorDeg) continue;
        return calibrate_error(0x4203, client::format(
            "Calibration failed for hand_profile={}: the fitted hand does not explain pose {} (coils {:.1f} mm and {:.1f} degrees off, "
            "at most {:.2f} mm and {:.0f} degrees accepted); check the glove's coils and calibrate again",
            profile, p.pose, p.rms_pos_err_mm, p.rms_rot_err_deg, kMaxPosePositionErrorMm, kMaxPoseRotationErrorDeg));
    }
    return std::nullopt;
}

// Stops the fit once its run no longer waits for it: dropped while it waits, its result unwanted.
struct StopWhenDone {
    std::shared_ptr<detail::FitControl> control;
    ~StopWhenDone() {
        if (control) control->stop.store(true);
    }
};

// The fit on its own thread; dropping the await stops it and its result is discarded.
rt::Task<FitResult> fit(tarsel::Recordings recordings, bool mirror_y, std::uint8_t profile, int max_evaluations) {
    auto [tx, rx] = rt::oneshot::channel<FitResult>();
    const auto failed = [profile](std::string_view why) -> FitResult {
        return std::unexpected(calibrate_error(
            0x4202, client::format("Calibration task panicked for hand_profile={}: {}", kProfileNames[profile], why)));
    };
    // No exception leaves the thread: when even the error text cannot be made (memory exhausted),
    // the sender goes unsent and the wait below reports the task ended without a result.
    auto started = detail::start_fit([tx = std::move(tx), recordings = std::move(recordings), mirror_y, profile, max_evaluations,
                                      failed](const detail::FitControl& control) mutable {
        try {
            FitResult out;
            try {
                tarsel::CalibrateOptions options;
                if (max_evaluations > 0) options.max_evaluations = max_evaluations;
                options.stop = &control.stop;
                auto r = detail::g_fitter.load()(std::move(recordings), mirror_y, profile, options);
                // A stopped fit's result, whatever it is, is nobody's.
                if (control.stop.load()) out = failed("the fit was stopped");
                else if (r) {
                    if (auto bad = unexplained_pose(r->quality, kProfileNames[profile])) out = std::unexpected(std::move(*bad));
                    else out = std::move(r->urdf_xml);
                } else out = std::unexpected(calibrate_error(0x4203, client::format("Calibration failed for hand_profile={}: {}",
                                                                                   kProfileNames[profile], r.error().message())));
            } catch (const std::exception& e) {
                out = failed(e.what());
            }
            (void)tx.send(std::move(out));
        } catch (...) {
        }
    });
    if (!started) co_return failed(started.error());
    StopWhenDone stop{*started};
    auto r = co_await rx.recv();
    detail::join_fit(*started);
    if (!r) co_return failed("task ended without a result");
    co_return std::move(*r);
}

// A pose whose coil positions read as one spot (a glove fault) still passes the poses' own checks
// when the orientations are right, and the fit then bends the hand to match it: bones and joints
// come out centimetres off while the library still grades the result passable. On a hand, the two
// coils of a pose farthest apart are several centimetres apart (6 to 9 in the six poses).
constexpr float kMinCoilSpread = 0.02f;  // m
// Why the first pose whose coil positions cannot be fitted cannot be: positions that are not
// finite or out of range in most of its frames, or coils that lie closer together than a hand's
// (the largest distance between two of its coils, averaged over its frames).
std::optional<std::string> unusable_pose(const PoseRecordings& recordings) {
    for (const auto& [name, frames] : recordings) {
        if (frames.empty()) continue;
        double sum = 0.0;
        std::size_t bad = 0;
        for (const auto& f : frames) {
            if (std::ranges::any_of(f.poses, coil_unsolved)) ++bad;
            float widest = 0.0f;
            for (std::size_t a = 0; a < f.poses.size(); ++a)
                for (std::size_t b = a + 1; b < f.poses.size(); ++b) widest = std::max(widest, coil_distance(f.poses, a, b));
            sum += widest;
        }
        if (2 * bad >= frames.size())
            return client::format("the coil positions of pose {} are not finite or out of range in {} of {} frames "
                                  "(no position could be solved)", name, bad, frames.size());
        const double spread = sum / double(frames.size());
        if (!(spread >= kMinCoilSpread))
            return client::format("the coil positions of pose {} collapse to one spot (at most {:.1f} mm apart, at least {} mm expected)",
                                  name, spread * 1000.0, int(kMinCoilSpread * 1000.0f));
    }
    return std::nullopt;
}

std::optional<std::string> trimmed_string(const SdkParamStore& store, std::string_view key) {
    auto v = param_store_get(store, key);
    if (!v) return std::nullopt;
    const auto* s = v->get<std::string>();
    if (!s) return std::nullopt;
    const auto b = s->find_first_not_of(" \t\r\n\f\v");
    if (b == std::string::npos) return std::nullopt;
    const auto e = s->find_last_not_of(" \t\r\n\f\v");
    return s->substr(b, e - b + 1);
}

std::string json_str(std::string_view s) {
    std::string out;
    json::write_string(out, s);
    return out;
}

}  // namespace

std::string_view profile_name(std::uint8_t profile) { return kProfileNames[profile & 1]; }

bool is_device_model_file_name(std::string_view name, std::string_view sn) {
    auto stored = device_sn_storage_name(sn);
    if (!stored) return false;
    const std::string prefix = *stored + "_hand";
    if (!name.starts_with(prefix) || !name.ends_with(".urdf")) return false;
    std::string_view rest = name.substr(prefix.size(), name.size() - prefix.size() - 5);
    if (rest.empty()) return true;
    for (auto p : kProfileNames) {
        const std::string head = "_" + std::string(p) + "_";
        if (rest.size() == head.size() + 32 && rest.starts_with(head) &&
            std::ranges::all_of(rest.substr(head.size()), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
            return true;
    }
    return false;
}

rt::Task<SdkResult<std::string>> finish_calibration(FinishInput in) {
    auto& store = *in.device.param_store;
    client::log(LogLevel::Info, kEntryLog, "[calibrate] Collection complete: {} poses", in.recordings.size());
    const std::string sn = in.device.sn;

    auto current = require_sdk_user(store);
    if (!current) co_return std::unexpected(calibrate_error(0x4209, "SDK user changed during calibration: " + current.error().to_string()));
    if (auto same = check_sdk_user_unchanged(store, in.user_id); !same)
        co_return std::unexpected(calibrate_error(0x4209, "SDK user changed during calibration: " + same.error().to_string()));

    if (auto why = unusable_pose(in.recordings); why && !in.profiles.empty()) {
        co_return std::unexpected(calibrate_error(0x4203, client::format("Calibration failed for hand_profile={}: {}; check the glove's "
                                                                         "coils and calibrate again",
                                                                         profile_name(in.profiles.front()), *why)));
    }

    GeneratedFiles files;
    auto& generated = files.list;
    const auto base = calibrated_hand_model_path(in.user_id, sn);
    for (auto profile : in.profiles) {
        auto urdf = co_await fit(to_tarsel(in.recordings), in.mirror_y, profile, in.fit_max_evaluations);
        if (!urdf) {
            co_return std::unexpected(std::move(urdf.error()));
        }
        if (!base) {
            co_return std::unexpected(calibrate_error(0x4206, "Invalid calibration model path: " + base.error().to_string()));
        }
        const fs::path dir = base->parent_path();
        const std::string stem = base->stem().string().empty() ? "hand_model" : base->stem().string();
        const fs::path file = dir / client::format("{}_{}_{}.urdf", stem, profile_name(profile), uuid_hex());
        std::error_code ec;
        if (auto made = ensure_owner_subdir(in.user_id, dir); !made) {
            co_return std::unexpected(calibrate_error(0x4206, "Failed to create model dir: " + made.error().to_string()));
        }
        {
            std::ofstream out(file, std::ios::binary | std::ios::trunc);
            out << *urdf;
            out.flush();
            if (!out) {
                const std::string why = std::strerror(errno);
                fs::remove(file, ec);
                co_return std::unexpected(calibrate_error(0x4207, "Failed to write URDF: " + why));
            }
        }
        client::log(LogLevel::Info, kEntryLog, "[calibrate] hand_profile={} wrist-base URDF saved to {}", profile_name(profile),
                    file.string());
        generated.push_back({file, profile, std::move(*urdf)});
    }

    const fs::path dir = generated.front().path.parent_path();
    std::optional<std::string> custom = trimmed_string(store, "calibration.hand_model_path");
    if (custom && glove::is_managed_model_path(in.user_id, sn, *custom)) custom.reset();
    std::optional<std::uint8_t> active;
    if (!custom) active = in.requested.value_or(0);
    const Generated* active_model = nullptr;
    for (const auto& g : generated)
        if (active && g.profile == *active) active_model = &g;

    std::vector<std::pair<std::string, ParamValue>> updates;
    for (const auto& g : generated)
        updates.emplace_back(client::format("calibration.hand_model_paths.{}", profile_name(g.profile)), ParamValue(g.path.string()));
    if (in.requested) updates.emplace_back("calibration.hand_profile", ParamValue(std::string(profile_name(*in.requested))));
    else if (active) updates.emplace_back("calibration.hand_profile", ParamValue(std::string(profile_name(*active))));
    if (active_model) updates.emplace_back("hand_model_content", ParamValue(active_model->urdf));
    if (auto r = param_store_set_many(store, in.user_id, std::move(updates)); !r) {
        co_return std::unexpected(calibrate_error(0x4208, "Failed to persist calibration params: " + r.error().to_string()));
    }
    files.kept = true;
    client::log(LogLevel::Info, kEntryLog, "[calibrate] SdkParamStore updated; online IK resources will reload automatically");

    // Older model files of this device that no key refers to any more.
    std::set<std::string> keep;
    for (const auto& g : generated) keep.insert(g.path.filename().string());
    for (std::uint8_t p = 0; p < 2; ++p) {
        if (std::ranges::any_of(generated, [&](const Generated& g) { return g.profile == p; })) continue;
        for (std::string key : {client::format("calibration.hand_model_paths.{}", profile_name(p)), std::string(kLegacyKeys[p])}) {
            auto v = trimmed_string(store, key);
            std::error_code ec;
            if (v && fs::is_regular_file(*v, ec) && fs::path(*v).parent_path() == dir)
                keep.insert(fs::path(*v).filename().string());
        }
    }
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (keep.contains(name) || !is_device_model_file_name(name, sn)) continue;
        std::error_code rm;
        if (fs::remove(it->path(), rm)) {
            client::log(LogLevel::Info, kEntryLog, "[calibrate] Removed stale hand model {}", it->path().string());
        } else if (rm) {
            client::log(LogLevel::Warn, kEntryLog, "[calibrate] Failed to remove stale hand model {}: {}", it->path().string(),
                        rm.message());
        }
    }

    // Keys in byte order.
    std::string j = "{\"active_hand_model_path\":" + (custom ? json_str(*custom) : std::string("null"));
    j += ",\"active_hand_profile\":" + (active ? json_str(profile_name(*active)) : std::string("null"));
    const Generated* shown = active_model ? active_model : generated.size() == 1 ? &generated.front() : nullptr;
    j += ",\"calibrated_urdf\":" + (shown ? json_str(shown->path.string()) : std::string("null"));
    std::map<std::string, std::string> urdfs;
    for (const auto& g : generated) urdfs[std::string(profile_name(g.profile))] = g.path.string();
    j += ",\"calibrated_urdfs\":{";
    bool first = true;
    for (const auto& [k, v] : urdfs) j += (first ? "" : ",") + json_str(k) + ":" + json_str(v), first = false;
    j += "},\"device_sn\":" + json_str(sn) + ",\"frames_per_pose\":{";
    first = true;
    for (const auto& [k, v] : in.recordings) j += (first ? "" : ",") + json_str(k) + ":" + std::to_string(v.size()), first = false;
    j += "},\"generated_hand_profiles\":[";
    for (std::size_t i = 0; i < generated.size(); ++i) j += (i ? "," : "") + json_str(profile_name(generated[i].profile));
    j += "],\"hand_profile\":" + (in.requested ? json_str(profile_name(*in.requested)) : std::string("null"));
    j += ",\"poses_collected\":" + std::to_string(in.recordings.size());
    j += ",\"sdk_user\":{\"description\":" + (in.user.description ? json_str(*in.user.description) : std::string("null")) +
         ",\"display_name\":" + json_str(in.user.display_name) + ",\"is_default\":" + (in.user.is_default ? "true" : "false") +
         ",\"user_id\":" + json_str(in.user.user_id) + "}}";
    co_return j;
}

}  // namespace kova::sdk::calibrate
