// Calibration objective over one decision vector (the 61 model values, then 21 joint angles per
// observation), its gradient, and the bounded L-BFGS fit.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tarsel/cost.hpp"

namespace tarsel {

inline constexpr std::array<std::size_t, 10> kFixedModelIndices = {6, 7, 17, 18, 28, 29, 39, 40, 50, 51};

struct ParamProjection {
    std::size_t full_len = 0;
    std::vector<double> base;
    std::vector<bool> fixed;
    std::size_t reduced_len = 0;

    // Internal error on an index past the vector or a repeated index.
    static ParamProjection make(std::vector<double> x0, std::span<const std::size_t> fixed_indices);
    std::vector<double> reduce(std::span<const double> full) const;
    std::vector<double> expand(std::span<const double> reduced) const;
};

struct ObjectiveContext {
    HandModel reference;
    std::vector<PoseObservation> observations;
    CostSigmas sigmas;
    JointLimits limits;
    ParamProjection projection;
    std::atomic<std::uint32_t> evaluations{0};
    // Set from another thread: the fit stops at its next evaluation (NLopt's forced stop).
    const std::atomic<bool>* stop = nullptr;
};

struct CostGradient {
    double cost = 0.0;
    std::vector<double> gradient;
};

CostGradient cost_and_gradient(std::span<const double> x, const HandModel& reference,
                               std::span<const PoseObservation> observations, const CostSigmas& sigmas,
                               const JointLimits& limits);
// The plain cost: the sum of every term at x (no gradient).
double total_cost(std::span<const double> x, const HandModel& reference, std::span<const PoseObservation> observations,
                  const CostSigmas& sigmas, const JointLimits& limits);

double nlopt_objective(unsigned n, const double* x, double* grad, void* data);

std::pair<std::vector<double>, std::vector<double>> default_model_bounds(std::span<const double> x0);

struct OptimizeResult {
    std::vector<double> x;
    double cost = 0.0;
    std::uint32_t evaluations = 0;
    int nlopt_code = 0;
};

// The context's projection is replaced by one built from x0 and `fixed`. A broken contract inside
// the objective surfaces as InternalError after NLopt has been stopped.
OptimizeResult optimize(const std::vector<double>& x0, const std::vector<double>& lower,
                        const std::vector<double>& upper, std::span<const std::size_t> fixed, ObjectiveContext& context,
                        int max_evaluations = 20000);

}  // namespace tarsel
