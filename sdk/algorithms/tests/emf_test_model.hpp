// Forward model of the glove's EMF frames for the solver tests: a receiver coil at a given pose
// in the field of the wrist transmitter (magnetic dipole coupling), then the device's gains,
// phase offsets and transmitter feedback applied.
#pragma once

#include <array>
#include <cmath>
#include <numbers>
#include <vector>

#include <Eigen/Geometry>

#include "kova/core/schemas.hpp"

namespace kova_test {

struct PublishedPose {
    Eigen::Vector3d position;  // metres, published transmitter frame
    Eigen::Quaterniond orientation;
};

struct ChannelCalib {
    std::array<float, 3> rx{1, 1, 1};
    std::array<float, 3> tx{1, 1, 1};
    std::array<float, 9> phase{};
};

struct Feedback {
    std::array<float, 3> amplitude{1, 1, 1};
    std::array<float, 3> phase{0, 0, 0};
};

// Coil frame -> published transmitter frame (a half turn about (0, 1, 1)), and the receiver
// coil frame -> published receiver frame.
inline Eigen::Quaterniond frame_rotation() { return Eigen::Quaterniond(0, 0, std::sqrt(0.5), std::sqrt(0.5)); }
inline Eigen::Quaterniond body_rotation() { return Eigen::Quaterniond(-0.5, 0.5, 0.5, -0.5); }

// Published values of a right glove are turned half way about z.
inline PublishedPose unmirror(const PublishedPose& p, bool right) {
    if (!right) return p;
    PublishedPose u = p;
    u.position.x() = -p.position.x();
    u.position.y() = -p.position.y();
    u.orientation.x() = -p.orientation.x();
    u.orientation.y() = -p.orientation.y();
    return u;
}

// Ideal coupling c M (3 p p^T - I) of a coil at this pose (rows: receiver coil).
inline Eigen::Matrix3d dipole_coupling(const PublishedPose& pose, bool right) {
    const PublishedPose p = unmirror(pose, right);
    const Eigen::Vector3d u = frame_rotation().inverse() * p.position;
    const double r = u.norm();
    const Eigen::Vector3d dir = u / r;
    const double c = std::pow(1000.0 * r, -3.0) / std::sqrt(6.0);
    const Eigen::Quaterniond q_rot = frame_rotation().inverse() * p.orientation * body_rotation().inverse();
    const Eigen::Matrix3d m = q_rot.toRotationMatrix().transpose();
    return c * m * (3.0 * dir * dir.transpose() - Eigen::Matrix3d::Identity());
}

// Raw channel block (9 amplitudes, 9 phases) that yields the coupling after the corrections.
inline void append_channel(std::vector<float>& out, const Eigen::Matrix3d& coupling, const ChannelCalib& ch,
                           const std::array<float, 3>& tx0, const Feedback& fb) {
    std::array<float, 18> block{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            const double gain = double(ch.rx[i]) * tx0[j];
            block[3 * i + j] = static_cast<float>(std::fabs(coupling(i, j)) / gain * fb.amplitude[j]);
            double ph = fb.phase[j] + ch.phase[3 * i + j] + (coupling(i, j) < 0 ? std::numbers::pi : 0.0);
            block[9 + 3 * i + j] = static_cast<float>(std::remainder(ph, 2 * std::numbers::pi));
        }
    out.insert(out.end(), block.begin(), block.end());
}

inline kova::core::schemas::EmfCalibrationData calibration(const std::vector<ChannelCalib>& chans) {
    kova::core::schemas::EmfCalibrationData c;
    for (std::size_t k = 0; k < chans.size(); ++k)
        c.channels.push_back({static_cast<std::uint8_t>(k), chans[k].rx, chans[k].tx, chans[k].phase});
    return c;
}

inline std::vector<float> frame(const std::vector<Eigen::Matrix3d>& couplings, const std::vector<ChannelCalib>& chans,
                                const Feedback& fb, bool with_feedback = true) {
    std::vector<float> out;
    for (std::size_t k = 0; k < couplings.size(); ++k) append_channel(out, couplings[k], chans[k], chans[0].tx, fb);
    if (with_feedback) {
        out.insert(out.end(), fb.amplitude.begin(), fb.amplitude.end());
        out.insert(out.end(), fb.phase.begin(), fb.phase.end());
    }
    return out;
}

}  // namespace kova_test
