/*
 * Builds one inverse kinematics solver per finger from a wrist-based URDF and turns a batch of
 * sensor poses into joint angles and confidences. from_urdf_str reroots the document, passes it to
 * the solver loader through a temporary file and copies the loaded solver for the other fingers.
 * ik_solve_batch runs the fingers in turn, or on a thread pool once set_parallel has built one and
 * raised the shared flag. The process-wide log sink used along the way is kept here too.
 */
#include "tarsel/solve_ik.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "tarsel/log.hpp"
#include "tarsel/mirror.hpp"
#include "temp_file.hpp"
#include "thread_pool.hpp"

namespace tarsel {

namespace {

// The pointer is not owned, so whoever installs a sink must keep it alive while log calls may
// still use it. Null turns logging off.
std::atomic<LogSink*> g_sink{nullptr};

constexpr std::string_view kLogTarget = "kova_tarsel::api::solve_ik";

}  // namespace

void set_log_sink(LogSink* sink) { g_sink.store(sink); }
LogSink* log_sink() { return g_sink.load(); }

void log(LogLevel level, std::string_view target, std::string_view message) {
    // The sink is loaded once into a local, so the null test, the level test and the write all use
    // the same one even if set_log_sink runs in between.
    if (LogSink* sink = log_sink(); sink && sink->enabled(level, target)) sink->write(level, target, message);
}

// Builds the text from the kind and the context alone; the underlying cause stored beside them is
// not included.
std::string IkApiError::message() const {
    switch (kind) {
        case Kind::Urdf:
            return "URDF format error: " + context;
        case Kind::Io:
            return "io error during " + context;
        case Kind::Config:
            return "config error during " + context;
        case Kind::ThreadPool:
            return "thread pool build error during " + context;
    }
    return {};
}

// Kept behind a pointer because a mutex and an atomic can't be moved, while IkApiSolver has to be
// movable.
struct IkApiSolver::Shared {
    std::mutex mu;
    std::unique_ptr<IkThreadPool> pool;
    std::atomic<bool> parallel{false};
};

// The move operations and destructor are defined here, after Shared is complete, because
// unique_ptr needs the full type to delete it.
IkApiSolver::IkApiSolver(IkApiSolver&&) noexcept = default;
IkApiSolver& IkApiSolver::operator=(IkApiSolver&&) noexcept = default;
IkApiSolver::~IkApiSolver() = default;

std::expected<IkApiSolver, IkApiError> IkApiSolver::from_urdf_str(std::string_view urdf, std::optional<QpIkConfig> config) {
    const bool left = is_left_hand_urdf(urdf);
    auto tx = reroot_to_emf_tx(urdf);
    if (!tx)
        return std::unexpected(IkApiError{IkApiError::Kind::Urdf,
                                          "expected wrist-base URDF (from CalibrationResult::urdf_xml()); inverse reroot failed",
                                          tx.error().message() + (tx.error().cause.empty() ? "" : ": " + tx.error().cause)});
    // The solver loader takes a path, so the rerooted text has to exist as a file. It is removed
    // when this function returns, on success and on error.
    auto file = detail::TempFile::create();
    if (!file) return std::unexpected(IkApiError{IkApiError::Kind::Io, "tempfile create", file.error()});
    if (auto w = file->write_all(*tx); !w)
        return std::unexpected(IkApiError{IkApiError::Kind::Io, "tempfile write", w.error()});
    tx->clear();
    JointLimits limits = default_joint_limits();
    if (left) limits = mirror_joint_limits(limits);
    const QpIkConfig cfg = config.value_or(ik_api_config());

    IkApiSolver out;
    out.shared_ = std::make_unique<Shared>();
    out.solvers_.reserve(kFingerCount);
    // One per finger, each with state of its own: the file is read once and the solver copied,
    // since every finger's would be built from the same file alike.
    auto s = qp_ik_solver_from_urdf(cfg, file->path(), limits, left);
    if (!s) return std::unexpected(IkApiError{IkApiError::Kind::Config, "QpIkSolver from_urdf", s.error()});
    // The copies are made first because the last step moves from s.
    for (std::size_t f = 1; f < kFingerCount; ++f) out.solvers_.push_back(*s);
    out.solvers_.push_back(std::move(*s));
    if (LogSink* sink = log_sink(); sink && sink->enabled(LogLevel::Info, kLogTarget)) {
        sink->write(LogLevel::Info, kLogTarget,
                    std::string("tarsel IK solver: detected ") + (left ? "left-hand" : "right-hand") +
                        " URDF, joint limits " + (left ? "Y-mirrored (X/Z joints flipped)" : "default"));
    }
    return out;
}

std::expected<void, IkApiError> IkApiSolver::set_parallel() {
    // The lock stops two callers from both finding no pool and building one each. Calling again
    // once the pool exists just sets the flag.
    std::lock_guard lock(shared_->mu);
    if (!shared_->pool) {
        // Starting threads can throw, and this interface reports errors by value. On failure the
        // flag is left as it was.
        try {
            shared_->pool = std::make_unique<IkThreadPool>(kFingerCount, "tarsel-ik-");
        } catch (const std::exception& e) {
            return std::unexpected(IkApiError{IkApiError::Kind::ThreadPool, "lazy build IK parallel pool", e.what()});
        }
    }
    shared_->parallel.store(true);
    return {};
}

// A moved-from solver has no shared state and reports false.
bool IkApiSolver::parallel() const { return shared_ && shared_->parallel.load(); }

// Lays out the target as position in 0 to 2 and the rotation matrix row by row in 3 to 11. Only
// the position is scaled by s.
IkTarget ik_target_from_pose(const EmfPose& pose, double s) {
    IkTarget t;
    auto& v = t.values;
    v[0] = static_cast<double>(pose.pose.position.x) * s;
    v[1] = static_cast<double>(pose.pose.position.y) * s;
    v[2] = static_cast<double>(pose.pose.position.z) * s;
    double x = pose.pose.orientation.x, y = pose.pose.orientation.y, z = pose.pose.orientation.z,
           w = pose.pose.orientation.w;
    // The matrix formulas below hold for unit quaternions only. The input must not be all zero, as
    // the division would make every rotation entry NaN.
    const double norm = std::sqrt(x * x + y * y + z * z + w * w);
    x /= norm, y /= norm, z /= norm, w /= norm;
    v[3] = w * w + x * x - y * y - z * z;
    v[4] = 2 * (x * y - w * z);
    v[5] = 2 * (x * z + w * y);
    v[6] = 2 * (x * y + w * z);
    v[7] = w * w - x * x + y * y - z * z;
    v[8] = 2 * (y * z - w * x);
    v[9] = 2 * (x * z - w * y);
    v[10] = 2 * (y * z + w * x);
    v[11] = w * w - x * x - y * y + z * z;
    return t;
}

// Falls linearly from 1 at zero error to 0 at 0.02 and stays there, so an error of 0.01 gives 0.5.
// NaN counts as no confidence.
double ik_confidence(double e) {
    if (std::isnan(e)) return 0.0;
    return std::max(0.0, 1.0 - std::min(e / 0.02, 1.0));
}

IkSolveOutput IkApiSolver::ik_solve_batch(std::span<const EmfPose, kFingerCount> poses) {
    // All solvers are copies of one, so the first one's scale holds for every finger.
    const double s = solvers_.front().target_scale();
    std::array<IkTarget, kFingerCount> targets;
    for (std::size_t f = 0; f < kFingerCount; ++f) targets[f] = ik_target_from_pose(poses[f], s);
    std::array<FingerSolution, kFingerCount> results;
    // Each call touches only entry f of targets, solvers_ and results, so the fingers can run at
    // the same time without a lock. The lambda refers to locals, so the pool must finish every
    // index before run returns.
    auto solve = [&](std::size_t f) {
        const auto& v = targets[f].values;
        std::array<double, 9> rows;
        std::copy(v.begin() + 3, v.end(), rows.begin());
        results[f] = solvers_[f].solve_finger(f, Vec3(v[0], v[1], v[2]), rows);
    };
    if (shared_->parallel.load() && shared_->pool) {
        shared_->pool->run(kFingerCount, solve);
    } else {
        for (std::size_t f = 0; f < kFingerCount; ++f) solve(f);
    }
    IkSolveOutput out;
    for (std::size_t f = 0; f < kFingerCount; ++f) {
        const std::size_t n = finger_joint_count(f);
        // Guards the copy below, which would otherwise read past the end of angles. Angles beyond
        // the first n are ignored.
        if (results[f].angles.size() < n) internal_error("finger chain has fewer movable joints than its theta block");
        std::copy_n(results[f].angles.begin(), n, out.theta.begin() + static_cast<std::ptrdiff_t>(finger_offset(f)));
        out.confidence[f] = ik_confidence(results[f].error);
    }
    return out;
}

}  // namespace tarsel
