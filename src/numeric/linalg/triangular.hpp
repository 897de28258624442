// The inverse of an upper triangle, column by column. Column `col` of R^-1
// depends only on the leading (col + 1) x (col + 1) block of R, so the
// inverse of every leading block is the leading block of the inverse: the
// fits of nested designs share one.
#pragma once

#include <cstddef>

namespace varlind::regression {

// Rows 0 .. col of column `col` of R^-1 into out(0) .. out(col); r(i, k)
// reads R. The sums run from the diagonal outward, the order every fit of
// this library uses, so that a fit through any of them gives the same bits.
template <class ReadR, class WriteOut>
void upper_inverse_column(ReadR r, size_t col, WriteOut out) {
    out(col) = 1.0 / r(col, col);
    for (size_t u = col; u-- > 0;) {
        double s = 0.0;
        for (size_t k = u + 1; k <= col; ++k) s += r(u, k) * out(k);
        out(u) = -s / r(u, u);
    }
}

}  // namespace varlind::regression
