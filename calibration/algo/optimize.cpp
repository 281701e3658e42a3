/*
 * Fits the model parameters by running NLopt's bounded L-BFGS over the entries that are not held
 * fixed. optimize() stores a ParamProjection in the context, and each evaluation expands NLopt's
 * short vector to full length, computes cost and gradient, and shortens the gradient again. A
 * trampoline stands between NLopt and the objective to handle stop requests and exceptions. The
 * context carries the projection, evaluation counter and stop flag, so one context serves one run
 * at a time.
 */
#include <nlopt.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <memory>
#include <numbers>
#include <string>

#include "tarsel/log.hpp"
#include "tarsel/optimize.hpp"
#include "../api/text_util.hpp"

namespace tarsel {

namespace {

// Progress goes to the SDK's logger, where its filter applies.
constexpr std::string_view kOptimizeLog = "kova_tarsel::optimize";
void info_line(std::string_view line) { log(LogLevel::Info, kOptimizeLog, line); }
using detail::fixed_text;

const char* nlopt_code_name(int code) {
    switch (code) {
        case -1: return "Failure";
        case -2: return "InvalidArgs";
        case -3: return "OutOfMemory";
        case -4: return "RoundoffLimited";
        case -5: return "ForcedStop";
        default: return "Unknown";
    }
}

// Carries a contract violation across NLopt's C frames.
struct ObjectiveRun {
    ObjectiveContext* context;
    // Borrowed from the unique_ptr in optimize(); the trampoline needs it to force a stop.
    nlopt_opt opt;
    // Set by the trampoline and rethrown by optimize() once NLopt has returned.
    std::exception_ptr error;
};

// The stop flag is read before each evaluation, so a request made during one takes effect at the
// next. No exception may leave this function, since NLopt's C code cannot unwind it.
double objective_trampoline(unsigned n, const double* x, double* grad, void* data) {
    auto* run = static_cast<ObjectiveRun*>(data);
    if (run->context->stop && run->context->stop->load(std::memory_order_relaxed)) {
        nlopt_force_stop(run->opt);
        // An infinite cost cannot pass for an improvement, so the point that was not evaluated
        // does not become the best one.
        return HUGE_VAL;
    }
    try {
        return nlopt_objective(n, x, grad, run->context);
    } catch (...) {
        run->error = std::current_exception();
        nlopt_force_stop(run->opt);
        return HUGE_VAL;
    }
}

}  // namespace

// Marks the fixed entries and keeps x0 as the source of their values. Five values with entries 1
// and 3 fixed leave a reduced length of 3.
ParamProjection ParamProjection::make(std::vector<double> x0, std::span<const std::size_t> fixed_indices) {
    ParamProjection p;
    p.full_len = x0.size();
    p.fixed.assign(p.full_len, false);
    for (const std::size_t i : fixed_indices) {
        if (i >= p.full_len)
            internal_error("fixed parameter index " + std::to_string(i) + " out of bounds for full len " +
                           std::to_string(p.full_len));
        // A repeated index would be subtracted twice from reduced_len but mark one entry, so the
        // length would no longer match what reduce() yields.
        if (p.fixed[i]) internal_error("duplicate fixed parameter index " + std::to_string(i));
        p.fixed[i] = true;
    }
    p.reduced_len = p.full_len - fixed_indices.size();
    p.base = std::move(x0);
    return p;
}

// Drops the fixed entries and keeps the order of the rest. The same selection serves for points,
// bounds and gradients, since each free entry maps to one reduced entry.
std::vector<double> ParamProjection::reduce(std::span<const double> full) const {
    if (full.size() != full_len)
        internal_error("reduce: full vector length " + std::to_string(full.size()) + " != " + std::to_string(full_len));
    std::vector<double> out;
    out.reserve(reduced_len);
    for (std::size_t i = 0; i < full_len; ++i)
        if (!fixed[i]) out.push_back(full[i]);
    return out;
}

// Inverse of reduce(), with fixed entries taken from base. For base (1, 2, 3) with entry 1 fixed,
// the reduced vector (7, 9) expands to (7, 2, 9).
std::vector<double> ParamProjection::expand(std::span<const double> reduced) const {
    if (reduced.size() != reduced_len)
        internal_error("expand: reduced vector length " + std::to_string(reduced.size()) +
                       " != " + std::to_string(reduced_len));
    std::vector<double> out = base;
    std::size_t r = 0;
    for (std::size_t i = 0; i < full_len; ++i)
        if (!fixed[i]) out[i] = reduced[r++];
    return out;
}

// Can throw through internal_error, so NLopt must reach it through the trampoline. data must point
// to an ObjectiveContext whose projection is already set.
double nlopt_objective(unsigned n, const double* x, double* grad, void* data) {
    auto& ctx = *static_cast<ObjectiveContext*>(data);
    const auto full = ctx.projection.expand(std::span<const double>(x, n));
    const auto cg = cost_and_gradient(full, ctx.reference, ctx.observations, ctx.sigmas, ctx.limits);
    if (cg.gradient.size() != ctx.projection.full_len)
        internal_error("full gradient length " + std::to_string(cg.gradient.size()) + " != full vector length " +
                       std::to_string(ctx.projection.full_len));
    const auto gr = ctx.projection.reduce(cg.gradient);
    // The counter is read before it is increased, so the first evaluation is number 0 and is
    // logged, then number 1000 and so on.
    const std::uint32_t c = ctx.evaluations.fetch_add(1);
    if (c % 1000 == 0) info_line("[optimize] eval #" + std::to_string(c) + ", cost = " + fixed_text(cg.cost, 4));
    // NLopt passes a null grad when it wants the cost alone.
    if (grad != nullptr) {
        if (n != gr.size())
            internal_error("gradient length " + std::to_string(gr.size()) + " != output buffer length " +
                           std::to_string(n));
        std::copy(gr.begin(), gr.end(), grad);
    }
    return cg.cost;
}

// Bounds follow the to_vec layout. x0 may be longer than the model part, but the result covers
// just those 61 entries, so bounds for further parameters must come from the caller.
std::pair<std::vector<double>, std::vector<double>> default_model_bounds(std::span<const double> x0) {
    if (x0.size() < kModelVecSize) internal_error("default_model_bounds needs 61 model values");
    constexpr double pi = std::numbers::pi;
    std::vector<double> lo(kModelVecSize), hi(kModelVecSize);
    for (int i = 0; i < 3; ++i) lo[i] = x0[i] - 200.0, hi[i] = x0[i] + 200.0;
    for (int i = 3; i < 6; ++i) lo[i] = -pi, hi[i] = pi;
    for (std::size_t f = 0; f < kFingerCount; ++f) {
        // For finger 1 the block starts at 17: meta_pos x and z at 17 and 18, bones at 19 to 21,
        // emf_rx position at 22 to 24 and angles at 25 to 27.
        const std::size_t b = 6 + 11 * f;
        for (int i = 0; i < 2; ++i) lo[b + i] = x0[b + i] - 100.0, hi[b + i] = x0[b + i] + 100.0;
        // Unlike the position ranges above, bone and emf_rx ranges are absolute and do not move
        // with x0.
        for (int i = 2; i < 5; ++i) lo[b + i] = 1.0, hi[b + i] = 200.0;
        if (f == 0) {
            lo[b + 5] = -10.0, hi[b + 5] = 10.0;
            lo[b + 6] = -20.0, hi[b + 6] = 0.0;
            lo[b + 7] = 0.0, hi[b + 7] = 30.0;
            // The thumb's emf_rx may tilt by 30° either way; the other fingers get 15°.
            for (int i = 8; i < 11; ++i) lo[b + i] = -pi / 6, hi[b + i] = pi / 6;
        } else {
            lo[b + 5] = -5.0, hi[b + 5] = 5.0;
            lo[b + 6] = -10.0, hi[b + 6] = 0.0;
            lo[b + 7] = 10.0, hi[b + 7] = 20.0;
            for (int i = 8; i < 11; ++i) lo[b + i] = -pi / 12, hi[b + i] = pi / 12;
        }
    }
    return {lo, hi};
}

// x0, lower and upper are full-length, and so is the returned vector. The start must lie within
// the bounds for the free entries, as NLopt refuses it otherwise.
OptimizeResult optimize(const std::vector<double>& x0, const std::vector<double>& lower,
                        const std::vector<double>& upper, std::span<const std::size_t> fixed, ObjectiveContext& context,
                        int max_evaluations) {
    if (x0.size() != lower.size()) internal_error("x0/lower length mismatch");
    if (x0.size() != upper.size()) internal_error("x0/upper length mismatch");
    // The projection must be in the context before the vectors are reduced and before NLopt makes
    // its first call, because the objective reads it from there.
    context.projection = ParamProjection::make(x0, fixed);
    context.evaluations.store(0);
    const auto& proj = context.projection;
    auto xr = proj.reduce(x0);
    const auto lr = proj.reduce(lower);
    const auto ur = proj.reduce(upper);
    info_line("[optimize] fixed projection: full dims=" + std::to_string(proj.full_len) +
             ", optimized dims=" + std::to_string(proj.reduced_len) +
             ", fixed dims=" + std::to_string(proj.full_len - proj.reduced_len));

    // The owner frees the optimizer on every exit, including the internal_error throws below.
    std::unique_ptr<nlopt_opt_s, decltype(&nlopt_destroy)> opt(
        nlopt_create(NLOPT_LD_LBFGS, static_cast<unsigned>(proj.reduced_len)), &nlopt_destroy);
    if (!opt) internal_error("nlopt_create failed");
    // Lives on this stack frame, which is enough because NLopt calls the objective only inside
    // nlopt_optimize.
    ObjectiveRun run{&context, opt.get(), nullptr};
    nlopt_set_min_objective(opt.get(), &objective_trampoline, &run);
    if (nlopt_set_lower_bounds(opt.get(), lr.data()) < 0) internal_error("nlopt_set_lower_bounds refused");
    if (nlopt_set_upper_bounds(opt.get(), ur.data()) < 0) internal_error("nlopt_set_upper_bounds refused");
    if (nlopt_set_ftol_rel(opt.get(), 1e-10) < 0) internal_error("nlopt_set_ftol_rel refused");
    // NLopt treats zero or a negative count as no limit, leaving the relative tolerance above as
    // the other stopping rule.
    if (nlopt_set_maxeval(opt.get(), max_evaluations) < 0) internal_error("nlopt_set_maxeval refused");

    const auto start = std::chrono::steady_clock::now();
    double minimum = 0.0;
    // xr holds the start on entry and is overwritten with NLopt's result.
    const int code = nlopt_optimize(opt.get(), xr.data(), &minimum);
    // Comes before any use of code or minimum, which mean nothing once the objective has thrown.
    if (run.error) std::rethrow_exception(run.error);
    const bool stopped = context.stop && context.stop->load();
    // A requested stop also ends with a negative code, so it is left out of the warning. The code
    // is still returned for the caller to inspect.
    if (code < 0 && !stopped)
        log(LogLevel::Warn, kOptimizeLog,
            std::string("[optimize] NLopt finished with code ") + nlopt_code_name(code) + ", cost = " +
                fixed_text(minimum, 4));
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::uint32_t evals = context.evaluations.load();
    info_line(std::string(stopped ? "[optimize] stopped: " : "[optimize] done: ") + std::to_string(evals) + " evals in " + fixed_text(secs, 2) +
              "s, final cost = " + fixed_text(minimum, 4));
    return {proj.expand(xr), minimum, evals, code};
}

}  // namespace tarsel
