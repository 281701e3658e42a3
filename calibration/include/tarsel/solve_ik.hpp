// Online inverse kinematics of a hand URDF: five EMF coil poses in, 21 joint angles and five
// confidences out.
#pragma once

#include <array>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarsel/qp_ik.hpp"

namespace tarsel {

// Same layout as the SDK's EmfPose: metres in the transmitter frame, quaternion x, y, z, w.
struct EmfPose {
    struct {
        struct {
            float x = 0, y = 0, z = 0;
        } position;
        struct {
            float x = 0, y = 0, z = 0, w = 1;
        } orientation;
    } pose;
    float confidence = 0;
};

struct IkTarget {
    std::array<double, 12> values{};  // x, y, z, then R row by row
};

struct IkSolveOutput {
    std::array<double, kThetaSize> theta{};
    std::array<double, kFingerCount> confidence{};
};

struct IkApiError {
    enum class Kind { Urdf, Io, Config, ThreadPool };
    Kind kind = Kind::Urdf;
    std::string context;
    std::string cause;  // the source error's text; not part of message()
    std::string message() const;
};

class IkThreadPool;

class IkApiSolver {
public:
    static std::expected<IkApiSolver, IkApiError> from_urdf_str(std::string_view urdf,
                                                                std::optional<QpIkConfig> config = std::nullopt);
    IkApiSolver(IkApiSolver&&) noexcept;
    IkApiSolver& operator=(IkApiSolver&&) noexcept;
    ~IkApiSolver();

    // Builds the five-worker pool once ("tarsel-ik-0".."tarsel-ik-4") and solves in parallel from then on.
    std::expected<void, IkApiError> set_parallel();
    bool parallel() const;

    IkSolveOutput ik_solve_batch(std::span<const EmfPose, kFingerCount> poses);

    std::vector<QpIkSolver>& solvers() { return solvers_; }
    const std::vector<QpIkSolver>& solvers() const { return solvers_; }

private:
    IkApiSolver() = default;
    struct Shared;
    std::vector<QpIkSolver> solvers_;
    std::unique_ptr<Shared> shared_;
};

IkTarget ik_target_from_pose(const EmfPose& pose, double scale);
double ik_confidence(double position_error_m);

}  // namespace tarsel
