/*
 * Evaluates a two-hidden-layer perceptron: two ReLU layers feed two linear heads, one giving the
 * mean and one the raw spread that softplus turns into sigma. The forward pass only reads the
 * network and writes each result into the caller's MlpWork, so concurrent calls need separate work
 * objects. Buffer sizes are fixed beforehand and not checked on the way.
 */
#include "kova/algorithms/baseline_mlp_fast.hpp"

#include <algorithm>
#include <cmath>

#include <Eigen/Core>

namespace kova::algorithms {
namespace {

using RowMajor = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using CMat = Eigen::Map<const RowMajor>;
using CVec = Eigen::Map<const Eigen::VectorXf>;
using Vec = Eigen::Map<Eigen::VectorXf>;

// y = W x + b
void affine(const std::vector<float>& w, const std::vector<float>& b, const float* x, std::size_t in, float* y,
            std::size_t out) {
    const auto n_out = static_cast<Eigen::Index>(out), n_in = static_cast<Eigen::Index>(in);
    Vec yv(y, n_out);
    // noalias writes the product straight into y without a temporary, so x and y must not overlap.
    yv.noalias() = CMat(w.data(), n_out, n_in) * CVec(x, n_in);
    yv += CVec(b.data(), n_out);
}

// NaN counts as 0 (the comparison is false for NaN).
void relu(std::vector<float>& v) {
    for (float& f : v) f = f > 0.0f ? f : 0.0f;
}

}  // namespace

// With these weights mu is 0 and sigma is ln 2 (about 0.693) plus kMinSigma.
std::shared_ptr<const BaselineMlp> BaselineMlp::zeros() {
    auto m = std::make_shared<BaselineMlp>();
    m->fc1_w.assign(kHidden * kInputs, 0.0f);
    m->fc1_b.assign(kHidden, 0.0f);
    m->fc2_w.assign(kHidden * kHidden, 0.0f);
    m->fc2_b.assign(kHidden, 0.0f);
    m->mu_w.assign(kOutputs * kHidden, 0.0f);
    m->mu_b.assign(kOutputs, 0.0f);
    m->log_sigma_w.assign(kOutputs * kHidden, 0.0f);
    m->log_sigma_b.assign(kOutputs, 0.0f);
    return m;
}

// mlp_forward writes through raw pointers and never resizes, so these lengths must stay.
MlpWork::MlpWork()
    : h1(BaselineMlp::kHidden), h2(BaselineMlp::kHidden), mu(BaselineMlp::kOutputs), sigma(BaselineMlp::kOutputs),
      log_sigma(BaselineMlp::kOutputs) {}

// x must hold at least kInputs values.
void mlp_forward(const BaselineMlp& net, std::span<const float> x, MlpWork& w) {
    constexpr auto I = BaselineMlp::kInputs, H = BaselineMlp::kHidden, O = BaselineMlp::kOutputs;
    affine(net.fc1_w, net.fc1_b, x.data(), I, w.h1.data(), H);
    relu(w.h1);
    affine(net.fc2_w, net.fc2_b, w.h1.data(), H, w.h2.data(), H);
    relu(w.h2);
    affine(net.mu_w, net.mu_b, w.h2.data(), H, w.mu.data(), O);
    affine(net.log_sigma_w, net.log_sigma_b, w.h2.data(), H, w.log_sigma.data(), O);
    for (std::size_t i = 0; i < O; ++i) {
        // The exponent is never positive: s = 100 gives 100 + log1p(e^-100), about 100, where
        // exp(100) would overflow a float.
        const float s = w.log_sigma[i];
        // Softplus in its overflow-free form.
        w.sigma[i] = std::max(s, 0.0f) + std::log1p(std::exp(-std::fabs(s))) + BaselineMlp::kMinSigma;
    }
}

// With zero weights each layer yields just its bias; an infinite bias would become NaN in the next
// product.
bool mlp_output_is_fixed(const BaselineMlp& net) {
    const auto zero = [](const std::vector<float>& v) { return std::all_of(v.begin(), v.end(), [](float f) { return f == 0.0f; }); };
    const auto finite = [](const std::vector<float>& v) { return std::all_of(v.begin(), v.end(), [](float f) { return std::isfinite(f); }); };
    return zero(net.fc1_w) && zero(net.fc2_w) && zero(net.mu_w) && zero(net.log_sigma_w) && finite(net.fc1_b) &&
           finite(net.fc2_b) && finite(net.mu_b) && finite(net.log_sigma_b);
}

}  // namespace kova::algorithms
