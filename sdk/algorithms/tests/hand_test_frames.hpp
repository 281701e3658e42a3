// Receiver-coil frames of the built-in hand models at given joint angles, from the calibration
// library's transmitter-rooted chain (shared by the hand solver tests and the benchmark).
#pragma once

#include <array>
#include <span>

#include <Eigen/Geometry>

#include "kova/algorithms/hand_models.hpp"
#include "kova/core/schemas.hpp"
#include "tarsel/urdf.hpp"

namespace kova_test {

// a: 21 angles, thumb 5 then 4 per finger.
inline kova::core::schemas::EmfPoseArray coil_frame(bool right, const std::array<double, 21>& a,
                                                    kova::core::schemas::FrameHeader header, float confidence = 1.0f) {
    static const auto models = [] {
        std::array<tarsel::UrdfIkModel, 2> m;
        for (bool r : {false, true}) m[r] = *tarsel::urdf_chain_from_text(*tarsel::reroot_to_emf_tx(kova::algorithms::builtin_hand_urdf(r)));
        return m;
    }();
    tarsel::UrdfIkModel model = models[right];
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

}  // namespace kova_test
