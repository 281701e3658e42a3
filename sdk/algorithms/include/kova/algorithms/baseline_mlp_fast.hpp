// The contact baseline network: hand state (40) -> two ReLU layers of 256 -> per-cell mean and
// spread (744 each). Single precision throughout.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace kova::algorithms {

struct BaselineMlp {
    static constexpr std::size_t kInputs = 40;
    static constexpr std::size_t kHidden = 256;
    static constexpr std::size_t kOutputs = 744;
    static constexpr float kMinSigma = 0.1f;

    // Row-major [outputs, inputs] matrices.
    std::vector<float> fc1_w, fc1_b, fc2_w, fc2_b, mu_w, mu_b, log_sigma_w, log_sigma_b;

    // All weights zero: mu 0, sigma softplus(0) + 0.1 everywhere.
    static std::shared_ptr<const BaselineMlp> zeros();
};

// Buffers of one forward pass, allocated once per model.
struct MlpWork {
    std::vector<float> h1, h2, mu, sigma, log_sigma;
    MlpWork();
};

// Fills work.mu and work.sigma from the 40 inputs.
void mlp_forward(const BaselineMlp& net, std::span<const float> x, MlpWork& work);

// Whether the net's mean and spread are the same for every input: every weight is zero and every
// bias finite (the default net), so one forward pass stands for all.
bool mlp_output_is_fixed(const BaselineMlp& net);

}  // namespace kova::algorithms
