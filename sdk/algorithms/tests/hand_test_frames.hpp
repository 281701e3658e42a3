// Receiver-coil frames of the built-in hand models at given joint angles, from the calibration
// library's transmitter-rooted chain (shared by the hand solver tests and the benchmark).
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <random>
#include <span>
#include <vector>

#include <Eigen/Geometry>

#include "emf_test_model.hpp"
#include "kova/algorithms/hand_models.hpp"
#include "kova/core/schemas.hpp"
#include "tarsel/calibrate.hpp"
#include "tarsel/mirror.hpp"
#include "tarsel/urdf.hpp"

namespace kova_test {

// The transmitter-rooted chains of a wrist-rooted hand URDF, as the hand IK reads it.
inline tarsel::UrdfIkModel coil_model(std::string_view wrist_urdf) {
    auto tx = tarsel::reroot_to_emf_tx(wrist_urdf);
    if (!tx) throw std::runtime_error(tx.error().message());
    auto m = tarsel::urdf_chain_from_text(*tx);
    if (!m) throw std::runtime_error(m.error());
    return std::move(*m);
}

// The five coil poses of a hand model at joint angles a (21: thumb 5 then 4 per finger).
inline kova::core::schemas::EmfPoseArray coil_frame(tarsel::UrdfIkModel model, const std::array<double, 21>& a,
                                                    kova::core::schemas::FrameHeader header, float confidence = 1.0f) {
    kova::core::schemas::EmfPoseArray frame;
    frame.header = std::move(header);
    std::size_t k = 0;
    for (std::size_t f = 0; f < 5; ++f) {
        const std::size_t n = f == 0 ? 5 : 4;
        model.set_angles(f, std::span<const double>(a.data() + k, n));
        k += n;
        const tarsel::Transform t = model.end_pose(f);
        const Eigen::Quaterniond q(t.r);
        kova::core::schemas::EmfPose p;
        p.pose.position = {float(t.p.x()), float(t.p.y()), float(t.p.z())};
        p.pose.orientation = {float(q.x()), float(q.y()), float(q.z()), float(q.w())};
        p.confidence = confidence;
        frame.poses.push_back(p);
    }
    return frame;
}

// A frame's poses as the EMF test model takes them, to make the couplings of.
inline std::vector<PublishedPose> published_poses(const kova::core::schemas::EmfPoseArray& frame) {
    std::vector<PublishedPose> out;
    for (const auto& c : frame.poses) {
        const auto& p = c.pose.position;
        const auto& q = c.pose.orientation;
        out.push_back({Eigen::Vector3d(p[0], p[1], p[2]), Eigen::Quaterniond(q.w, q.x, q.y, q.z)});
    }
    return out;
}

// The same for the side's built-in model.
inline kova::core::schemas::EmfPoseArray coil_frame(bool right, const std::array<double, 21>& a,
                                                    kova::core::schemas::FrameHeader header, float confidence = 1.0f) {
    static const auto models = [] {
        std::array<tarsel::UrdfIkModel, 2> m;
        for (bool r : {false, true}) m[r] = coil_model(kova::algorithms::builtin_hand_urdf(r));
        return m;
    }();
    return coil_frame(models[right], a, std::move(header), confidence);
}

// The hand the simulated glove's calibration session is worn by (tests/sim/kova_sim/worn_hand.py),
// in the calibration library's model, and the wrist-rooted URDF a calibration writes of it for a
// side: a wearer whose hand is not the built-in one.
inline tarsel::HandModel worn_hand_model() {
    tarsel::HandModel m;
    m.emf_tx_pos = {0.8, 33.5, 41.0};
    m.emf_tx_rpy = {0.04, 0.0, -0.05};
    struct Finger {
        double meta[3], bones[3], coil[6];
    };
    constexpr Finger fingers[5] = {
        {{16.660, 8.130, -17.017}, {42.0, 32.0, 28.0}, {-1.0, -4.0, 13.0, 0.05, -0.05, -0.35}},
        {{20.353, -3.360, -70.679}, {46.5, 24.0, 24.5}, {1.0, -4.0, 13.0, 0.05, 0.0, 0.04}},
        {{-1.473, -8.340, -73.903}, {47.0, 27.5, 26.0}, {-0.5, -6.0, 16.0, -0.04, 0.03, 0.0}},
        {{-21.879, -5.626, -64.714}, {44.0, 27.0, 25.5}, {0.5, -5.5, 14.0, 0.0, -0.05, 0.05}},
        {{-39.145, -0.761, -54.041}, {34.5, 19.5, 24.5}, {-1.0, -4.5, 12.0, 0.06, 0.02, -0.03}},
    };
    for (std::size_t f = 0; f < 5; ++f) {
        const Finger& g = fingers[f];
        tarsel::FingerGeometry geo;
        geo.meta_pos = {g.meta[0], g.meta[1], g.meta[2]};
        geo.bones = {g.bones[0], g.bones[1], g.bones[2]};
        geo.emf_rx_pos = {g.coil[0], g.coil[1], g.coil[2]};
        geo.emf_rx_rpy = {g.coil[3], g.coil[4], g.coil[5]};
        if (f == 0) m.thumb = geo;
        else m.fingers.push_back(geo);
    }
    return m;
}

inline std::string worn_hand_urdf(bool right) {
    auto tx = tarsel::write_calibrated_urdf(worn_hand_model());
    if (!tx) throw std::runtime_error(tx.error());
    auto wrist = tarsel::reroot_to_wrist_base(*tx);
    if (!wrist) throw std::runtime_error(wrist.error().message());
    if (right) return std::move(*wrist);
    auto left = tarsel::mirror_urdf_y(*wrist);
    if (!left) throw std::runtime_error(left.error());
    return std::move(*left);
}

// A hand `scale` times the size of a wrist-rooted model: every joint and link offset scaled (the
// transmitter's and the coils' mountings included), every angle kept.
inline std::string scaled_urdf(std::string_view urdf, double scale) {
    constexpr std::string_view key = "<origin xyz=\"";
    std::string out;
    std::size_t at = 0;
    for (std::size_t i; (i = urdf.find(key, at)) != std::string_view::npos;) {
        i += key.size();
        const std::size_t end = urdf.find('"', i);
        out.append(urdf.substr(at, i - at));
        double v[3] = {};
        if (std::sscanf(std::string(urdf.substr(i, end - i)).c_str(), "%lf %lf %lf", &v[0], &v[1], &v[2]) != 3)
            throw std::runtime_error("origin without three values");
        char text[96];
        std::snprintf(text, sizeof text, "%.10f %.10f %.10f", v[0] * scale, v[1] * scale, v[2] * scale);
        out += text;
        at = end;
    }
    out.append(urdf.substr(at));
    return out;
}

// Hands a glove is worn by and the model its sides are told by: the built-in hand; the
// calibration session's wearer and hands 0.8 and 1.2 times the built-in one's size, each with its
// own (calibrated) model active and before calibration (the built-in model).
struct WornHand {
    std::string name;
    std::string urdf;   // the hand
    std::string model;  // the model active
};
inline std::vector<WornHand> worn_hands(bool right) {
    const std::string builtin(kova::algorithms::builtin_hand_urdf(right));
    std::vector<WornHand> out{{"built-in hand", builtin, builtin}};
    auto both = [&](std::string name, std::string urdf) {
        out.push_back({name + ", its model", urdf, urdf});
        out.push_back({name + ", built-in model", std::move(urdf), builtin});
    };
    both("calibration wearer", worn_hand_urdf(right));
    for (double s : {0.8, 1.2}) both("hand x" + std::to_string(s).substr(0, 3), scaled_urdf(builtin, s));
    return out;
}

// Right-hand joint angles: the thumb's five, each other finger at (mcp, abd, pip, dip).
inline std::array<double, 21> hand_at(const std::array<double, 5>& thumb, const std::array<double, 4>& finger) {
    std::array<double, 21> a{};
    std::copy(thumb.begin(), thumb.end(), a.begin());
    for (int k = 0; k < 4; ++k) std::copy(finger.begin(), finger.end(), a.begin() + 5 + 4 * k);
    return a;
}

// The simulated glove's scripted motion (tests/sim/kova_sim/hand_script.py): a right hand's 21
// joint angles at time t seconds, every joint swinging about its centre (centre, amplitude,
// frequency in Hz, phase).
inline std::array<double, 21> scripted_hand_angles(double t) {
    std::array<std::array<double, 4>, 21> m = {{{0.0, 0.15, 0.23, 0.0}, {0.1, 0.1, 0.31, 0.5}, {-0.1, 0.1, 0.19, 1.0},
                                                {0.2, 0.15, 0.27, 1.5}, {0.15, 0.1, 0.35, 2.0}}};
    for (int k = 0; k < 4; ++k) {
        m[5 + 4 * k] = {0.6, 0.4, 0.25 + 0.03 * k, 0.7 * k};
        m[6 + 4 * k] = {0.0, 0.08, 0.17 + 0.02 * k, 0.3 + k};
        m[7 + 4 * k] = {0.7, 0.45, 0.29 + 0.02 * k, 1.1 * k};
        m[8 + 4 * k] = {0.45, 0.3, 0.33 + 0.01 * k, 0.4 + 0.9 * k};
    }
    std::array<double, 21> a{};
    for (std::size_t j = 0; j < a.size(); ++j) a[j] = m[j][0] + m[j][1] * std::sin(2 * 3.141592653589793 * m[j][2] * t + m[j][3]);
    return a;
}

// The same hand on the given side: x and z joints turn the other way in a mirrored hand.
inline std::array<double, 21> on_side(bool right, std::array<double, 21> a) {
    if (!right)
        for (std::size_t i : {0, 1, 3, 4, 5, 7, 8, 9, 11, 12, 13, 15, 16, 17, 19, 20}) a[i] = -a[i];
    return a;
}

// Joint angles of a right hand drawn within the hand IK's ranges (degrees): thumb cmc_rot, cmc_flex,
// cmc_abd, mcp, ip; then mcp_flex, mcp_abd, pip, dip of each other finger.
template <class Rng>
std::array<double, 21> random_hand_angles(Rng& rng) {
    constexpr double kRanges[9][2] = {{-45, 45}, {-35, 50}, {-65, 60}, {-15, 100}, {-15, 95},
                                      {-10, 89.5}, {-35, 45}, {0.5, 89.5}, {0.5, 89.5}};
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::array<double, 21> a{};
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto& r = kRanges[i < 5 ? i : 5 + (i - 5) % 4];
        a[i] = (r[0] + (r[1] - r[0]) * u(rng)) * 0.017453292519943295;
    }
    return a;
}

}  // namespace kova_test
