// Continuous wavelet transform with the Mexican-hat (Ricker) wavelet: the
// process-wide table of the integrated wavelet, direct convolution, the
// integrated-wavelet kernel of one width and the coefficients it gives,
// Ricker transform rows, and the ridge lines that chain the maxima of
// neighbouring rows.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace varlind::cwt {

inline constexpr size_t kGridPoints = 4096;

// Running integral of the unit-scale Mexican-hat wavelet over the grid
// -8 ... 8 of kGridPoints points, 16 / (kGridPoints - 1) apart.
using IntPsiTable = std::array<double, kGridPoints>;

// The table, built by the first caller under a once-only initialisation and
// read without locking afterwards.
const IntPsiTable& int_psi_table();

// Full linear convolution of a with b into `out` (len(a) + len(b) - 1
// values; empty when a is empty). Zero values of a are skipped, so a NaN or
// infinity of b never reaches the output through a zero of a; terms reach
// each output position in increasing position of a.
void convolve_full(std::span<const double> a, std::span<const double> b, std::vector<double>& out);

// The integrated wavelet sampled at one width, reversed: sample u is
// table[idx(len - 1 - u)] with idx(j) = trunc(j / spacing).
struct IntPsiKernel {
    uint64_t len = 0;      // number of samples; 0 when the width's row is all NaN
    double spacing = 0.0;  // grid step times the width
    double neg_sqrt_width = 0.0;

    double sample(uint64_t u) const;
};

// Kernel of width a. Widths that are not positive, NaN, +inf, and widths
// whose kernel would have more than 2^62 samples (about 2.9e17 and more),
// give a kernel of no samples (an all-NaN row).
IntPsiKernel int_psi_kernel(double width);

// The part of the differentiated convolution that forms the transform row
// of a series of n values: coefficients offset ... offset + len - 1.
struct RowSpan {
    uint64_t offset = 0;
    uint64_t len = 0;
};
RowSpan cwt_row_span(uint64_t n, uint64_t kernel_len);

// Position p of the full convolution of x (not empty) with a kernel of
// `len` samples, where kernel(u) gives sample u: the terms reach it in
// increasing position of x, zeros of x skipped (NaN is not), so it is the
// same, bit for bit, as out[p] of convolve_full. Coefficient c of the
// transform row is (position(q + 1) - position(q)) * neg_sqrt_width with
// q = row.offset + c, so neighbouring coefficients share a position.
template <class Kernel>
double convolution_at(std::span<const double> x, uint64_t len, const Kernel& kernel, uint64_t p) {
    const uint64_t reach = len - 1;
    const uint64_t first = p >= reach ? p - reach : 0;
    const uint64_t last = std::min<uint64_t>(p, x.size() - 1);
    double sum = 0.0;
    for (uint64_t i = first; i <= last; ++i) {
        if (x[i] == 0.0) continue;
        sum = kernel(p - i) * x[i] + sum;
    }
    return sum;
}

// Positions q0 ... q0 + out.size() - 1 of the full convolution of x (not
// empty) with a sampled kernel (not empty), each the same, bit for bit, as
// convolution_at: the outer loop runs over x, so every position receives its
// terms in increasing position of x, and the inner loop adds one term to
// each of a run of independent sums, which the machine does side by side.
void convolution_window(std::span<const double> x, std::span<const double> kernel, uint64_t q0,
                        std::span<double> out);

// Number of points of the Ricker wavelet of width w >= 1 in the transform
// of a series of len values: min(len, floor(10 w)).
size_t ricker_points(size_t len, double width);

// The Ricker wavelet of width w >= 1 sampled at `out.size()` points centred
// on the middle one, in reverse order (as the convolution reads it). It
// depends on the width and the number of points alone, so callers may keep
// it from series to series.
void ricker_wavelet(double width, std::span<double> out);

// Transform row of x (not empty) with `wavelet` (ricker_wavelet of
// ricker_points(len(x), w) points): the centred len(x) values of the full
// convolution. `full` is working memory.
void ricker_row(std::span<const double> x, std::span<const double> wavelet,
                std::vector<double>& full, std::span<double> row);


// Working memory of the peak search, kept by the caller from series to
// series, so that a search allocates nothing once the vectors have grown.
struct PeakWork {
    // Active ridge lines, one entry per line in each vector: the position of
    // the line's last point, its smallest row so far (where it was last
    // extended, since rows are visited downwards), the position of the first
    // point added in that row, and its number of points.
    std::vector<size_t> last_col, first_row, first_col, points;
    std::vector<int64_t> prev;   // last positions at the start of a row
    std::vector<int64_t> owner;  // position -> earliest active line ending there
    // Noise level of row 0 at each position, computed when first read, and
    // whether it has been; noise_known must be len zeros for each new
    // transform.
    std::vector<double> noise;
    std::vector<uint8_t> noise_known;
    std::vector<size_t> tested;    // (row, position) of the lines to test
    std::vector<double> padded;    // row 0 between infinities
    std::vector<uint64_t> keys;    // order keys of one noise window, or of row 0
    // Long windows: row 0's positions in their total order, the place of
    // each position in it, and a Fenwick tree over the places.
    std::vector<uint32_t> order, order_tmp, place, tree;
    std::vector<size_t> columns;   // positions whose noise is read, ascending
};

// Number of ridge lines of the Ricker transform `rows` (n_rows rows of
// row_len values, row-major; row r at width r + 1) that span at least a
// quarter of the rows and whose coefficient at their smallest width is at
// least the 10 % noise quantile of row 0 around it, in absolute value.
size_t count_ridge_peaks(std::span<const double> rows, size_t row_len, size_t n_rows,
                         PeakWork& work);

}  // namespace varlind::cwt
