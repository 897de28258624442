// C entry points into the wavelet transform kernels for the Python tests
// (loaded with ctypes), so a transform row can be compared with a direct
// convolution computed in the test.
#include <cstddef>
#include <span>
#include <vector>

#include "numeric/transforms/centred_convolution.hpp"
#include "numeric/transforms/cwt.hpp"

#define HOOK extern "C" __attribute__((visibility("default")))

// The transform row of x (len values) with `wavelet` (points values) into
// row (len values).
HOOK void vt_ricker_row(const double* x, size_t len, const double* wavelet, size_t points,
                        double* row) {
    std::vector<double> full;
    varlind::cwt::ricker_row(std::span<const double>(x, len),
                             std::span<const double>(wavelet, points), full,
                             std::span<double>(row, len));
}

// The same row by the four-lane blocks, whatever the CPU offers.
HOOK void vt_ricker_row_four_lanes(const double* x, size_t len, const double* wavelet,
                                   size_t points, double* row) {
    std::vector<double> padded;
    varlind::cwt::centred_convolution(std::span<const double>(x, len),
                                      std::span<const double>(wavelet, points),
                                      points > 0 ? (points - 1) / 2 : 0,
                                      std::span<double>(row, len), padded,
                                      varlind::cwt::Lanes::Four);
}
