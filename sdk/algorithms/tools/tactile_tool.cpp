// Test helper of the tactile oracle tests: runs the contact model loads, the baseline network, the
// residual step, the reload check, the mesh skinner and the point cloud over JSON given on stdin.
//   kova_tactile_tool load       {"dir": str|null}
//     -> {"residual": {"incompatible", "mlp_zero"}, "binary": {"incompatible", "thr_scale_user",
//         "z_threshold", "valid_mask", "state_mean", "state_std", "bias_offset"}, "logs": [[level, target, text]]}
//   kova_tactile_tool forward    {"dir": str, "inputs": [[40 f32]...]} -> {"mu": [[744]...], "sigma": [[744]...]}
//   kova_tactile_tool steps      {"dir": str|null, "frames": [{"raw": [744], "q": [20], "t": s} | {"reset": true}]}
//     -> {"residual": [[744]...], "scores": [[744]...]}
//   kova_tactile_tool reload     {"dir": str|null, "script": [{"frames": n} | {"touch": name, "sec": s, "nsec": ns}
//                                 | {"dir": str|null}]} -> {"reloads": [frame numbers at which a reload was due]}
//   kova_tactile_tool mesh       {"right": bool} -> positions, joints, weights, ibm, bind_translations, bind_rotations
//   kova_tactile_tool skin       {"right": bool, "joints": [[21 x [x, y, z]]...]} -> {"posed": [[2187 x [3]]...]}
//   kova_tactile_tool cloud      {"right": bool, "skeleton": {"seq", "timestamp_us", "joints": [[3]...]},
//                                 "zones": [{"timestamp_us", "palm", ..., "arrived_us"?}...], "now_us"?}
//     (arrival times on the host's monotonic clock, from 0; both 0 when absent)
//     -> {"ok": bool, "header": {...}, "frame_id", "point_stride", "fields": [[name, offset, type]], "data": hex,
//         "logs": [...]}
#include <sys/stat.h>

#include <fcntl.h>

#include <chrono>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "kova/algorithms/contact_baseline.hpp"
#include "kova/algorithms/tactile_point_cloud.hpp"
#include "kova/algorithms/tactile_state.hpp"
#include "kova/client/log.hpp"

namespace {

using namespace kova::algorithms;
using nlohmann::json;

// Filled by sink while a command runs and copied into the reply by main, so entries keep the order
// in which they were logged.
json g_logs = json::array();

// The level's numeric value indexes names directly, so the table must keep the order of LogLevel,
// starting at 0, and must grow with it. The views are copied into strings because the entries
// outlive the call.
void sink(kova::client::LogLevel level, std::string_view target, std::string_view text) {
    static const char* names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
    g_logs.push_back({names[static_cast<int>(level)], std::string(target), std::string(text)});
}

// A missing key and an explicit null both give nullopt, so a request can leave "dir" out.
std::optional<std::string> dir_of(const json& j) {
    if (!j.contains("dir") || j["dir"].is_null()) return std::nullopt;
    return j["dir"].get<std::string>();
}

// An empty vector counts as all zero, and so does -0.0; a single NaN makes the result false.
bool all_zero(const std::vector<float>& v) {
    return std::all_of(v.begin(), v.end(), [](float f) { return f == 0.0f; });
}

// Unlike model_of, this reports an incompatible model as a flag and carries on, so a test can look
// at what the loader returned in that case.
json load(const json& in) {
    auto dir = dir_of(in);
    auto [model, inc] = load_contact_model(dir, "SN-TEST");
    const auto& n = model.mlp();
    // Four weight vectors decide mlp_zero; one nonzero entry in any of them makes it false.
    const bool zero = all_zero(n.fc1_w) && all_zero(n.fc2_w) && all_zero(n.mu_w) && all_zero(n.log_sigma_w);
    auto [cal, binc] = load_contact_calibration(dir, "SN-TEST");
    json b = {{"incompatible", binc}, {"thr_scale_user", cal.thr_scale_user}, {"z_threshold", cal.z_threshold},
              {"valid_mask", cal.valid_mask}, {"state_mean", cal.state_mean}, {"state_std", cal.state_std},
              {"bias_offset", cal.bias_offset}};
    // JSON has no infinity and the library would print it as null, so an infinite threshold is
    // turned into the string "inf" before the reply is built.
    for (auto& v : b["z_threshold"])
        if (v.is_number_float() && std::isinf(v.get<double>())) v = "inf";
    return {{"residual", {{"incompatible", inc}, {"mlp_zero", zero}}}, {"binary", b}};
}

// Shared by forward and steps, which need a usable model: an incompatible one becomes an exception
// that main turns into exit code 1.
ContactBaseline model_of(const json& in) {
    auto [model, inc] = load_contact_model(dir_of(in), "SN-TEST");
    if (inc) throw std::runtime_error("model incompatible");
    // The move is needed because model is a structured binding, which a return statement does not
    // move from by itself; without it the model would be copied.
    return std::move(model);
}

json forward(const json& in) {
    ContactBaseline model = model_of(in);
    // One work buffer serves all inputs. Its mu and sigma are copied into the JSON arrays before
    // the next pass writes to it again.
    MlpWork w;
    json mu = json::array(), sigma = json::array();
    for (const auto& x : in["inputs"]) {
        const auto v = x.get<std::vector<float>>();
        mlp_forward(model.mlp(), v, w);
        mu.push_back(w.mu);
        sigma.push_back(w.sigma);
    }
    return {{"mu", mu}, {"sigma", sigma}};
}

// Reads a number that JSON may have to spell as text: "nan", "inf" and "-inf" map to the float
// values. Any other string falls through to get<float>, which throws a type error.
float num(const json& v) {
    if (v.is_string()) {
        const auto s = v.get<std::string>();
        if (s == "nan") return std::numeric_limits<float>::quiet_NaN();
        if (s == "inf") return std::numeric_limits<float>::infinity();
        if (s == "-inf") return -std::numeric_limits<float>::infinity();
    }
    return v.get<float>();
}

json steps(const json& in) {
    // A single model lives through the whole frame list, so the order of the frames matters: a
    // step can depend on the history left by earlier ones.
    ContactBaseline model = model_of(in);
    json res = json::array(), sc = json::array();
    for (const auto& f : in["frames"]) {
        // A reset entry adds no output row, so rows match the non-reset frames and not the input
        // positions. Three entries with a reset in the middle give two residuals and two scores.
        if (f.value("reset", false)) {
            model.reset_hand_state_history();
            continue;
        }
        std::vector<float> raw;
        // Raw values go through num so that a test can feed non-finite readings; q and t are read
        // as plain JSON numbers.
        for (const auto& v : f["raw"]) raw.push_back(num(v));
        const auto q = f["q"].get<std::vector<double>>();
        auto [r, s] = model.step(raw, q, f["t"].get<double>());
        res.push_back(r);
        sc.push_back(s);
    }
    return {{"residual", res}, {"scores", sc}};
}

json reload(const json& in) {
    auto dir = dir_of(in);
    // The fingerprint is taken once, before the script starts, from the first directory. A later
    // "dir" entry changes what is passed to the check but does not build a new fingerprint.
    ModelFilesFingerprint fp = new_model_files_fingerprint(dir);
    json reloads = json::array();
    // Counts across the whole script, starting at 1; touch and dir entries use no number. With
    // {"frames": 3}, a touch, then {"frames": 2}, the second run checks frames 4 and 5.
    int frame = 0;
    for (const auto& s : in["script"]) {
        if (s.contains("frames")) {
            for (int k = 0; k < s["frames"].get<int>(); ++k) {
                ++frame;
                // Each entry is a pair of the frame number and the text of the directory the check
                // returned.
                if (auto d = check_model_reload(fp, dir)) reloads.push_back({frame, debug_dir_text(*d)});
            }
        } else if (s.contains("touch")) {
            // The name is joined to the directory in force at this point in the script, so an
            // earlier "dir" entry redirects later touches.
            const std::string path = *dir + "/" + s["touch"].get<std::string>();
            // Slot 0 is the access time and slot 1 the modification time. Setting both from the
            // script, down to the nanosecond, changes a file's times without touching its contents
            // or waiting for a clock.
            timespec ts[2];
            ts[0].tv_sec = ts[1].tv_sec = s["sec"].get<long>();
            ts[0].tv_nsec = ts[1].tv_nsec = s["nsec"].get<long>();
            if (::utimensat(AT_FDCWD, path.c_str(), ts, 0) != 0) throw std::runtime_error("utimensat " + path);
        } else {
            dir = dir_of(s);
        }
    }
    return {{"reloads", reloads}};
}

json mesh(const json& in) {
    const MeshData& m = builtin_mesh(in["right"].get<bool>());
    auto vec = [](auto span) {
        json a = json::array();
        for (const auto& e : span) a.push_back(e);
        return a;
    };
    // The taxel entries are looked up without a hand side, while everything else comes from the
    // mesh chosen by "right".
    return {{"positions", vec(m.positions)}, {"joints", vec(m.joints)}, {"weights", vec(m.weights)},
            {"ibm", vec(m.inverse_bind_matrices)}, {"bind_translations", vec(m.bind_translations)},
            {"bind_rotations", vec(m.bind_rotations)}, {"names", vec(m.bone_name_list())},
            {"taxel_vertex", builtin_taxel_map().vertex}, {"taxel_zone", builtin_taxel_map().zone},
            {"taxel_zone_index", builtin_taxel_map().zone_index}};
}

json skin(const json& in) {
    const bool right = in["right"].get<bool>();
    // The same skinner handles every pose; each result is copied out before the next skin call
    // replaces it.
    MeshSkinner s(builtin_mesh(right), right);
    json out = json::array();
    for (const auto& j : in["joints"]) {
        const auto joints = j.get<std::vector<Vec3f>>();
        s.skin(joints);
        json posed = json::array();
        for (const auto& p : s.posed_vertices()) posed.push_back(p);
        out.push_back(posed);
    }
    return {{"posed", out}};
}

json cloud(const json& in) {
    using namespace kova::core::schemas;
    const bool right = in["right"].get<bool>();
    TactilePointCloud pc(right);
    TactileZonesCache cache;
    TactileLengthStates states;
    // Turns a microsecond count from the request into a host time point. No real clock is read, so
    // ages are reproducible: arrived_us 1000 and now_us 1500 lie 500 us apart.
    const auto host = [](const json& j, const char* key) {
        return TactileZonesCache::TimePoint(std::chrono::microseconds(j.value(key, std::uint64_t{0})));
    };
    for (const auto& z : in["zones"]) {
        auto f = std::make_shared<TactileZones>();
        f->header.timestamp_us = z["timestamp_us"].get<std::uint64_t>();
        f->palm = z["palm"].get<std::vector<float>>();
        f->thumb = z["thumb"].get<std::vector<float>>();
        f->index = z["index"].get<std::vector<float>>();
        f->middle = z["middle"].get<std::vector<float>>();
        f->ring = z["ring"].get<std::vector<float>>();
        f->pinky = z["pinky"].get<std::vector<float>>();
        // Frames are offered in request order, under the same serial number that choose uses
        // below; the two must stay equal for the lookup to concern these frames.
        accept_tactile_zones(cache, states, "SN-TEST", f, host(z, "arrived_us"));
    }
    const json& sk = in["skeleton"];
    HandSkeleton s;
    s.header.seq = sk["seq"].get<std::uint32_t>();
    s.header.timestamp_us = sk["timestamp_us"].get<std::uint64_t>();
    for (const auto& p : sk["joints"]) {
        SkeletonJoint j;
        j.pose.position = p.get<std::array<float, 3>>();
        s.joints.push_back(j);
    }
    // Selection gets the skeleton's own timestamp as well as the host time, which are separate
    // time values and must not be swapped.
    auto chosen = cache.choose("SN-TEST", s.header.timestamp_us, host(in, "now_us"));
    // "waiting" tells the case where no zones frame was chosen from a failed build, which returns
    // "ok": false alone.
    if (!chosen) return {{"ok", false}, {"waiting", true}};
    const auto& zones = chosen->frame;
    auto msg = pc.build(s, *zones, chosen->within_us, chosen->arrived_ago_us);
    if (!msg) return {{"ok", false}};
    static const char* d = "0123456789abcdef";
    std::string hex;
    // Two digits per byte, high half first, so the text is twice as long as the data: 0x3c gives 3
    // and 12, written "3c".
    for (auto b : msg->data) hex += d[b >> 4], hex += d[b & 15];
    json fields = json::array();
    for (const auto& f : msg->fields) fields.push_back({f.name, f.offset, f.type});
    // zones_ts names the zones frame that was chosen, letting a test check the selection apart
    // from the point data.
    return {{"ok", true},
            {"header", {{"seq", msg->header.seq}, {"timestamp_us", msg->header.timestamp_us}, {"frame_id", msg->header.frame_id}}},
            {"frame_id", msg->frame_id}, {"point_stride", msg->point_stride}, {"fields", fields}, {"data", hex},
            {"zones_ts", zones->header.timestamp_us}};
}

}  // namespace

// Exit code 2 means a wrong argument count, 1 a command that threw, 0 success. The reply is
// printed only after the command returns, so a caught failure leaves stdout empty and its message
// on stderr.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: kova_tactile_tool load|forward|steps|reload|mesh|skin|cloud < request.json\n";
        return 2;
    }
    // Installed before any command runs, so that messages logged during model loading are captured
    // too.
    kova::client::set_log_sink(&sink, kova::client::LogLevel::Debug);
    const json in = json::parse(std::cin);
    const std::string cmd = argv[1];
    json out;
    try {
        if (cmd == "load") out = load(in);
        else if (cmd == "forward") out = forward(in);
        else if (cmd == "steps") out = steps(in);
        else if (cmd == "reload") out = reload(in);
        else if (cmd == "mesh") out = mesh(in);
        else if (cmd == "skin") out = skin(in);
        else if (cmd == "cloud") out = cloud(in);
        else throw std::runtime_error("unknown command " + cmd);
    } catch (const std::exception& e) {
        std::cerr << e.what() << '\n';
        return 1;
    }
    // Added here for every command, which relies on each one returning a JSON object.
    out["logs"] = g_logs;
    std::cout << out.dump() << '\n';
    return 0;
}
