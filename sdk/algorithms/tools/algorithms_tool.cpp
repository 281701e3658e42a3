// Test helper: runs the glove algorithms over input given as JSON on stdin and prints the
// results as JSON, so Python tests can compare them with their own models.
//   kova_algorithms_tool emf
//     {"calibration": [{"rx": [3], "tx": [3], "phase": [9]}...] | "calibration_postcard": hex,
//      "right": bool, "fresh": bool, "frames": [[f32...]...] | "frames_postcard": [hex...], "urdf": text (optional)}
//     (fresh: every frame on a new solver, given it until its channels' sides are decided; urdf: the
//     wearer's hand model, whose reach tells the sides, instead of the built-in one)
//     -> {"frames": [[{"position": [3], "orientation": [x, y, z, w], "confidence": c}...]...]}
//   kova_algorithms_tool imu
//     {"samples_postcard": [hex...]} -> {"orientations": [[x, y, z, w]...]}
//   kova_algorithms_tool hand_urdf right|left -> the built-in hand model text
//   kova_algorithms_tool coil_reach {"right": bool, "urdf": text (optional), "queries": [[finger, x, y, z]...]}
//     -> {"distances": [metres...]}: each point's distance to where the finger's coil reaches
//   kova_algorithms_tool hand_fk
//     {"right": bool, "urdf": text (optional), "angles": [[[5] x 5]...]}
//     -> {"frames": [{"tips": [[px, py, pz, qx, qy, qz, qw] x 5], "joints": [[7] x 21]}...]}
//   kova_algorithms_tool hand_ik
//     {"right": bool, "urdf": text (optional), "frames": [{"seq", "timestamp_us", "frame_id",
//      "poses": [{"position": [3], "orientation": [4], "confidence": c}...]}...]}
//     -> {"frames": [{"error": text} | {"header": {...}, "angles": [[5] x 5], "confidence": [5],
//         "tips": [...], "joints": [...]}...]}
//   kova_algorithms_tool decode EmfRawData|ImuData|EmfCalibrationData
//     one hex value per line -> one JSON line each: {"used": n, "reencoded": hex, "value": {...}}
#include <iostream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "kova/algorithms/emf_solver.hpp"
#include "kova/algorithms/hand_models.hpp"
#include "kova/algorithms/hand_solver.hpp"
#include "kova/algorithms/imu_fusion.hpp"
#include "kova/core/postcard.hpp"

namespace {

using namespace kova::core::schemas;
using nlohmann::json;

// Takes the digits two at a time, so "0aff" gives {10, 255} and an empty string gives no bytes. A
// last digit without a partner is not read, and std::stoul throws on a pair that does not begin
// with a number.
std::vector<std::uint8_t> from_hex(const std::string& s) {
    std::vector<std::uint8_t> b;
    for (std::size_t i = 0; i + 1 < s.size(); i += 2) b.push_back(static_cast<std::uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
    return b;
}

std::string to_hex(const std::vector<std::uint8_t>& b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (auto c : b) {
        // High half first, the order from_hex reads: 0xA7 gives 'a' (7 + 3 = 10), then '7'.
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

// For inputs the whole run depends on: nothing here catches the exception, so one bad value ends
// the program. decode_lines instead reports a bad value and goes on.
template <class T>
T decode_or_throw(const std::string& hex) {
    const auto bytes = from_hex(hex);
    auto v = kova::core::decode_postcard<T>(bytes);
    if (!v) throw std::runtime_error("undecodable value");
    return *v;
}

json header_json(const FrameHeader& h) { return {{"seq", h.seq}, {"timestamp_us", h.timestamp_us}, {"frame_id", h.frame_id}}; }

// decode_lines picks among these overloads by its type argument, so a type added to the decode
// command needs its own value_json.
json value_json(const EmfRawData& v) { return {{"header", header_json(v.header)}, {"data", v.data}}; }
json value_json(const ImuData& v) {
    auto vec = [](const Vector3F64& x) { return json{x.x, x.y, x.z}; };
    return {{"header", header_json(v.header)},
            {"orientation", {v.orientation.x, v.orientation.y, v.orientation.z, v.orientation.w}},
            {"orientation_covariance", v.orientation_covariance},
            {"angular_velocity", vec(v.angular_velocity)},
            {"angular_velocity_covariance", v.angular_velocity_covariance},
            {"linear_acceleration", vec(v.linear_acceleration)},
            {"linear_acceleration_covariance", v.linear_acceleration_covariance}};
}
json value_json(const EmfCalibrationData& v) {
    // Starts as an explicit array so that a calibration without channels prints as [] and not
    // null.
    json chans = json::array();
    for (const auto& c : v.channels)
        chans.push_back({{"channel_id", c.channel_id}, {"rx", c.rx_coef}, {"tx", c.tx_coef}, {"phase", c.fixed_phase}});
    return {{"channels", chans}};
}

// Writes one output line for each value read, failed ones included, so a caller can pair line n of
// the output with line n of the input. A failed decode shows up in its line, not in the exit code.
template <class T>
int decode_lines() {
    std::string line;
    while (std::getline(std::cin, line)) {
        const auto bytes = from_hex(line);
        std::size_t used = 0;
        auto v = kova::core::decode_postcard<T>(bytes, used);
        if (!v) {
            std::cout << json{{"error", std::string(kova::core::to_string(v.error()))}}.dump() << "\n";
            continue;
        }
        // The value is encoded again from the decoded struct, not copied from the input, so a test
        // can compare both hex strings and see whether the round trip kept the bytes.
        std::cout << json{{"used", used}, {"reencoded", to_hex(kova::core::postcard_to_vec(*v))}, {"value", value_json(*v)}}.dump()
                  << "\n";
    }
    return 0;
}

// Collects the calibration and all frames first, then solves them in input order. Without "fresh"
// one solver sees the whole sequence, so the order of the frames is part of the test case.
int run_emf(const json& in) {
    EmfCalibrationData calib;
    // The postcard form wins when both keys are present.
    if (in.contains("calibration_postcard")) {
        calib = decode_or_throw<EmfCalibrationData>(in.at("calibration_postcard").get<std::string>());
    } else {
        for (const auto& ch : in.at("calibration")) {
            EmfChannelCalibration c;
            // Each channel needs 3 + 3 + 9 = 15 numbers. at() throws on a shorter list, and
            // further elements are ignored.
            for (int i = 0; i < 3; ++i) c.rx_coef[i] = ch.at("rx").at(i).get<float>();
            for (int i = 0; i < 3; ++i) c.tx_coef[i] = ch.at("tx").at(i).get<float>();
            for (int i = 0; i < 9; ++i) c.fixed_phase[i] = ch.at("phase").at(i).get<float>();
            calib.channels.push_back(c);
        }
    }
    std::vector<std::vector<float>> frames;
    if (in.contains("frames_postcard")) {
        // Only the samples are kept; the frame's header plays no part in the solve.
        for (const auto& h : in.at("frames_postcard")) frames.push_back(decode_or_throw<EmfRawData>(h.get<std::string>()).data);
    } else {
        for (const auto& f : in.at("frames")) frames.push_back(f.get<std::vector<float>>());
    }
    const bool right = in.at("right").get<bool>();
    const bool fresh = in.value("fresh", false);
    kova::algorithms::EmfSolver solver(calib, right);
    // Declared outside the if because fresh mode hands the same parsed model to every new solver.
    // It stays null when no urdf is given, and the solver is then left with its default.
    std::shared_ptr<const kova::algorithms::CoilReach> reach;
    if (in.contains("urdf")) {
        auto r = kova::algorithms::CoilReach::from_urdf(in.at("urdf").get<std::string>());
        if (!r) throw std::runtime_error(r.error());
        reach = std::make_shared<const kova::algorithms::CoilReach>(std::move(*r));
        solver.set_hand_model(reach);
    }
    json out = json::array();
    for (const auto& data : frames) {
        // Fresh: each frame on its own, solved until the solver has decided its sides.
        if (fresh) {
            // Assigning a new solver drops everything learned from earlier frames, the hand model
            // included, which is why the model is set again next.
            solver = kova::algorithms::EmfSolver(calib, right);
            if (reach) solver.set_hand_model(reach);
            // Counting from 1 leaves one solve for the loop below: if kHemisphereFrames were 5,
            // four results would be dropped here and the fifth printed.
            for (int i = 1; i < kova::algorithms::EmfSolver::kHemisphereFrames; ++i) (void)solver.solve(data);
        }
        // One array per input frame, even when no pose comes back, so output indices match input
        // indices.
        json poses = json::array();
        for (const auto& p : solver.solve(data)) {
            const auto& q = p.pose.orientation;
            poses.push_back({{"position", p.pose.position}, {"orientation", {q.x, q.y, q.z, q.w}}, {"confidence", p.confidence}});
        }
        out.push_back(poses);
    }
    // Printed in one go at the end, so a run that throws midway leaves no partial JSON on stdout.
    std::cout << json{{"frames", out}}.dump() << "\n";
    return 0;
}

// A single filter takes all samples, so each result can depend on the samples before it and their
// order matters.
int run_imu(const json& in) {
    kova::algorithms::ImuComplementaryFilter filter;
    json out = json::array();
    for (const auto& h : in.at("samples_postcard")) {
        const auto fused = filter.update(decode_or_throw<ImuData>(h.get<std::string>()));
        if (!fused) {
            // Null holds the sample's place: if only the first of three gives no result, the
            // output is [null, q, q] and the indices still match.
            out.push_back(nullptr);
            continue;
        }
        const auto& o = fused->orientation;
        out.push_back({o.x, o.y, o.z, o.w});
    }
    std::cout << json{{"orientations", out}}.dump() << "\n";
    return 0;
}

// A flat list of seven numbers, position then quaternion, unlike the keyed poses that run_emf
// prints.
json pose_json(const Pose& p) {
    return {p.position[0], p.position[1], p.position[2], p.orientation.x, p.orientation.y, p.orientation.z, p.orientation.w};
}

template <std::size_t N>
json poses_json(const std::array<Pose, N>& poses) {
    json a = json::array();
    for (const auto& p : poses) a.push_back(pose_json(p));
    return a;
}

// "right" is read only when no "urdf" is given, so hand_fk and coil_reach accept input without it
// if they bring their own model.
std::string hand_text(const json& in) {
    if (in.contains("urdf")) return in.at("urdf").get<std::string>();
    return std::string(kova::algorithms::builtin_hand_urdf(in.at("right").get<bool>()));
}

// A model that cannot be loaded is reported as JSON on stdout with exit code 1, so the caller can
// still parse the output.
int run_hand_fk(const json& in) {
    auto fk = kova::algorithms::HandFk::from_urdf(hand_text(in));
    if (!fk) {
        std::cout << json{{"error", fk.error().to_string()}}.dump() << "\n";
        return 1;
    }
    json out = json::array();
    for (const auto& a : in.at("angles")) {
        kova::algorithms::FingerAngles angles{};
        for (std::size_t f = 0; f < 5; ++f)
            for (std::size_t j = 0; j < 5; ++j) angles[f][j] = a.at(f).at(j).get<double>();
        const auto poses = fk->compute(angles);
        out.push_back({{"tips", poses_json(poses.tips)}, {"joints", poses_json(poses.joints)}});
    }
    std::cout << json{{"frames", out}}.dump() << "\n";
    return 0;
}

int run_coil_reach(const json& in) {
    auto reach = kova::algorithms::CoilReach::from_urdf(hand_text(in));
    if (!reach) {
        std::cout << json{{"error", reach.error()}}.dump() << "\n";
        return 1;
    }
    // at() needs all eight elements of a query, so one without its orientation throws before
    // anything is printed.
    json out = json::array();
    // Each query: finger, position x, y, z, orientation x, y, z, w.
    for (const auto& q : in.at("queries"))
        out.push_back(reach->distance(q.at(0).get<std::size_t>(), {q.at(1).get<float>(), q.at(2).get<float>(), q.at(3).get<float>()},
                                      {q.at(4).get<float>(), q.at(5).get<float>(), q.at(6).get<float>(), q.at(7).get<float>()}));
    std::cout << json{{"distances", out}}.dump() << "\n";
    return 0;
}

// "right" is required here even with a custom "urdf", because the solver is also told the
// handedness.
int run_hand_ik(const json& in) {
    const bool right = in.at("right").get<bool>();
    auto solver = kova::algorithms::hand_solver_build(hand_text(in), right ? kova::sdk::Handedness::Right : kova::sdk::Handedness::Left);
    if (!solver) {
        std::cout << json{{"error", solver.error().to_string()}}.dump() << "\n";
        return 1;
    }
    json out = json::array();
    for (const auto& f : in.at("frames")) {
        EmfPoseArray frame;
        // The default's type decides the type read. A 64-bit zero matters for the timestamp: 32
        // bits of microseconds run out after about 4295 seconds, or 72 minutes.
        frame.header = {f.value("seq", 0u), f.value("timestamp_us", std::uint64_t{0}), f.value("frame_id", std::string())};
        // Poses use the same keys as run_emf's output and keep their input order; their number is
        // not checked here.
        for (const auto& p : f.at("poses")) {
            EmfPose e;
            for (int i = 0; i < 3; ++i) e.pose.position[i] = p.at("position").at(i).get<float>();
            const auto& q = p.at("orientation");
            e.pose.orientation = {q.at(0).get<float>(), q.at(1).get<float>(), q.at(2).get<float>(), q.at(3).get<float>()};
            e.confidence = p.at("confidence").get<float>();
            frame.poses.push_back(e);
        }
        auto r = kova::algorithms::hand_ik_solve(*solver, frame);
        if (!r) {
            // A frame that fails takes its own slot in the output and the later frames are still
            // solved, so the exit code stays 0.
            out.push_back({{"error", r.error().to_string()}});
            continue;
        }
        // Parallel lists: entry i of both belongs to the same finger.
        json angles = json::array(), conf = json::array();
        for (const auto& finger : r->angles.fingers) {
            angles.push_back(finger.angles);
            conf.push_back(finger.confidence);
        }
        // The header comes from the solver's result, not from the input frame, so a test can check
        // that it was carried through.
        out.push_back({{"header", header_json(r->angles.header)},
                       {"angles", angles},
                       {"confidence", conf},
                       {"tips", poses_json(r->tip_poses)},
                       {"joints", poses_json(r->joint_poses)}});
    }
    std::cout << json{{"frames", out}}.dump() << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string cmd = argc > 1 ? argv[1] : "";
    // Handled apart from the JSON commands because decode reads stdin line by line. An unknown
    // type falls through to the usage text and exit code 2.
    if (cmd == "decode" && argc > 2) {
        const std::string type = argv[2];
        if (type == "EmfRawData") return decode_lines<EmfRawData>();
        if (type == "ImuData") return decode_lines<ImuData>();
        if (type == "EmfCalibrationData") return decode_lines<EmfCalibrationData>();
    }
    if (cmd == "hand_urdf" && argc > 2) {
        // Any side other than "right" selects the left hand. No newline is added, so the output is
        // exactly the model text.
        std::cout << kova::algorithms::builtin_hand_urdf(std::string(argv[2]) == "right");
        return 0;
    }
    if (cmd == "hand_fk" || cmd == "hand_ik" || cmd == "coil_reach") {
        // The extra parentheses around the first iterator keep this from being parsed as a
        // function declaration. Reading goes on until stdin is closed.
        const std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
        const auto in = json::parse(input);
        return cmd == "hand_fk" ? run_hand_fk(in) : cmd == "hand_ik" ? run_hand_ik(in) : run_coil_reach(in);
    }
    if (cmd == "emf" || cmd == "imu") {
        const std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
        const auto in = json::parse(input);
        return cmd == "emf" ? run_emf(in) : run_imu(in);
    }
    std::cerr << "usage: kova_algorithms_tool emf|imu|hand_fk|hand_ik|coil_reach|hand_urdf <side>|decode <type>\n";
    return 2;
}
