// Runs the realtime low-pass controller over a signal for the scipy comparison.
// stdin: cutoff_hz rate_hz initial n, then n samples. stdout: alpha, then one output per sample.
#include <cstdio>
#include <vector>

#include "kova/hand_native/hand/hand.hpp"

int main() {
    double cutoff, rate, initial;
    std::size_t n;
    if (std::scanf("%lf %lf %lf %zu", &cutoff, &rate, &initial, &n) != 4) return 2;
    vedozuvicpp::device::JointArray start;
    start.fill(initial);
    vedozuvicpp::device::FilteredController<vedozuvicpp::filter::LowPass, false> c(cutoff, start);
    c.setup(rate);
    std::printf("%.17g\n", c.filter().alpha);
    vedozuvicpp::device::JointArray targets, out, actual{};
    for (std::size_t i = 0; i < n; ++i) {
        double x;
        if (std::scanf("%lf", &x) != 1) return 2;
        targets.fill(x);
        c.set_targets(targets);
        c.step(actual, out);
        std::printf("%.17g\n", out[0]);
    }
    return 0;
}
