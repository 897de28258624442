// The centred part of a full linear convolution, by direct summation:
//
//     out[t] = sum over i of kernel[start + t - i] * x[i],
//
// over the i with 0 <= start + t - i < len(kernel), for t < len(out). Each
// output receives its terms one at a time in increasing i, as
// `kernel[j] * x[i] + acc` from acc = 0, and a zero x[i] adds no term (so an
// infinity or NaN of the kernel never reaches an output through a zero of
// x): the same operations, in the same order, as the full convolution
// restricted to those outputs, so the same values to the bit. The outputs
// outside the centred part are never formed, which halves the work of a
// kernel as long as x.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace varlind::cwt {

// The vectors of the blocked outputs: the widest the CPU offers (eight
// lanes with AVX-512), or four whatever the CPU, for tests of that path.
// Both give the same values.
enum class Lanes { Widest, Four };

// `padded` is working memory. Requires start + len(out) <= len(x) +
// len(kernel) - 1.
void centred_convolution(std::span<const double> x, std::span<const double> kernel, size_t start,
                         std::span<double> out, std::vector<double>& padded,
                         Lanes lanes = Lanes::Widest);

}  // namespace varlind::cwt
