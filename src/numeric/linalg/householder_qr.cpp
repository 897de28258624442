#include "numeric/linalg/householder_qr.hpp"

#include <algorithm>
#include <cmath>

#include "base/constants.hpp"
#include "numeric/linalg/triangular.hpp"

// The four-lane types are passed between inlined helpers only; their
// calling convention never crosses this file.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace varlind::regression {
namespace {

// Four lanes of doubles; each lane does the scalar arithmetic of one
// column (or one candidate), so the results are those of the column-by-
// column loops of `regression::ols`, bit for bit.
using V = simd::Lanes;
using simd::kLanes;


// Lane sums over rows l .. m-1 of column blocks b0 .. b0+NB-1:
// acc[b] = sum_i h_i * row_i[b], with h_l = hl and h_i = r[i][l] below, each
// lane a sequential sum in row order from 0. The first chunk (b0 = l's
// block) also sums h_i^2 and h_i c_i, the reflector's length and its
// product with y.
template <size_t NB>
[[gnu::always_inline]] inline void block_dots(const HouseholderQr& f, size_t l, double hl, size_t b0, double* out,
                               double& len, double& qc, bool first) {
    V acc[NB];
#pragma GCC unroll 8
    for (size_t b = 0; b < NB; ++b) acc[b] = simd::broadcast(0.0);
    const size_t s = f.stride;
    double sl = 0.0, sq = 0.0;
    for (size_t i = l; i < f.m; ++i) {
        const double* row = f.r.data() + i * s;
        const double h = i == l ? hl : row[l];
        const V hv = simd::broadcast(h);
#pragma GCC unroll 8
        for (size_t b = 0; b < NB; ++b) acc[b] += hv * simd::loaded(row + (b0 + b) * kLanes);
        if (first) {
            sl += h * h;
            sq += h * f.c[i];
        }
    }
#pragma GCC unroll 8
    for (size_t b = 0; b < NB; ++b) simd::store(out + (b0 + b) * kLanes, acc[b]);
    if (first) {
        len = sl;
        qc = sq;
    }
}

// The products of the reflector with the blocks b0 .. nb-1 into out (by
// block), its length and its product with y.
[[gnu::always_inline]] inline void dots(const HouseholderQr& f, size_t l, double hl, size_t b0, size_t nb, double* out,
                         double& len, double& qc) {
    constexpr size_t kChunk = 6;
    bool first = true;
    while (b0 < nb) {
        const size_t k = std::min(nb - b0, kChunk);
        switch (k) {
            case 1: block_dots<1>(f, l, hl, b0, out, len, qc, first); break;
            case 2: block_dots<2>(f, l, hl, b0, out, len, qc, first); break;
            case 3: block_dots<3>(f, l, hl, b0, out, len, qc, first); break;
            case 4: block_dots<4>(f, l, hl, b0, out, len, qc, first); break;
            case 5: block_dots<5>(f, l, hl, b0, out, len, qc, first); break;
            default: block_dots<6>(f, l, hl, b0, out, len, qc, first); break;
        }
        first = false;
        b0 += k;
    }
}

}  // namespace

VARLIND_CPU_CLONES void qr_factor(HouseholderQr& f) {
    double* work = f.work.data();
    const size_t m = f.m, p = f.p, s = f.stride, nb = s / kLanes;
    for (size_t b = 0; b < nb; ++b) simd::store(work + b * kLanes, simd::broadcast(0.0));
    for (size_t i = 0; i < m; ++i) {
        const double* row = f.x.data() + i * s;
        for (size_t b = 0; b < nb; ++b) {
            const V v = simd::loaded(row + b * kLanes);
            simd::store(work + b * kLanes, simd::loaded(work + b * kLanes) + v * v);
        }
    }
    for (size_t j = 0; j < s; ++j) {
        const double q = work[j];
        const double root = std::sqrt(q);
        f.scale[j] = (q == 0.0 || !std::isfinite(root)) ? 1.0 : root;
    }
    for (size_t b = 0; b < nb; ++b) {
        const V sc = simd::loaded(f.scale.data() + b * kLanes);
        for (size_t i = 0; i < m; ++i)
            simd::store(f.r.data() + i * s + b * kLanes, simd::loaded(f.x.data() + i * s + b * kLanes) / sc);
    }
    std::copy(f.y, f.y + m, f.c.begin());

    double* fac = work + s;  // the blocks' products with the reflector, then factors
    double q = 0.0;
    for (size_t i = 0; i < m; ++i) q += f.r[i * s] * f.r[i * s];
    f.done = p;
    for (size_t l = 0; l < p; ++l) {
        const double root = std::sqrt(q);
        if (q == 0.0 || !std::isfinite(root)) {
            f.done = l;
            return;
        }
        double* rl = f.r.data() + l * s;
        const double hl = rl[l] > 0.0 ? rl[l] + root : rl[l] - root;
        const size_t b0 = l / kLanes;
        double len = 0.0, qc = 0.0;
        dots(f, l, hl, b0, nb, fac, len, qc);
        const size_t next = l + 1;
        double q_next = 0.0;
        if (len > 0.0) {
            for (size_t b = b0; b < nb; ++b) {
                const V nn = simd::loaded(fac + b * kLanes);
                simd::store(fac + b * kLanes, (nn + nn) / simd::broadcast(len));
            }
            const double sc = qc * 2.0 / len;
            for (size_t i = l; i < m; ++i) {
                double* row = f.r.data() + i * s;
                const double h = i == l ? hl : row[l];
                const V hv = simd::broadcast(h);
                for (size_t b = b0; b < nb; ++b)
                    simd::store(row + b * kLanes,
                          simd::loaded(row + b * kLanes) - simd::loaded(fac + b * kLanes) * hv);
                f.c[i] = f.c[i] - h * sc;
                // The next column's remaining sum of squares, from its new
                // values, as a chain beside the update.
                if (i >= next && next < p) q_next += row[next] * row[next];
            }
        } else if (next < p) {
            for (size_t i = next; i < m; ++i) q_next += f.r[i * s + next] * f.r[i * s + next];
        }
        q = q_next;
    }
}

void qr_inverse(HouseholderQr& f, size_t cols) {
    const size_t s = f.stride, p = f.p;
    const double* r = f.r.data();
    for (size_t col = 0; col < cols; ++col) {
        double* ri = f.rinv.data() + col * p;
        upper_inverse_column([&](size_t i, size_t k) { return r[i * s + k]; }, col,
                             [&](size_t i) -> double& { return ri[i]; });
    }
}

bool solve_leading(const HouseholderQr& f, size_t q, double* r, double* w) {
    const size_t s = f.stride, p = f.p;
    auto at = [&](size_t i, size_t k) { return f.r[i * s + k]; };
    double biggest = 0.0;
    for (size_t i = 0; i < q; ++i)
        if (std::fabs(at(i, i)) > biggest) biggest = std::fabs(at(i, i));
    if (std::isinf(biggest)) return false;
    const double tol = ((static_cast<double>(f.m) * biggest) * kEpsilon) * 100.0;
    for (size_t i = 0; i < q; ++i) {
        const double d = std::fabs(at(i, i));
        if (d <= tol || std::isnan(d)) return false;
    }
    for (size_t i = q; i-- > 0;) {
        double sum = 0.0;
        for (size_t k = i + 1; k < q; ++k) sum += at(i, k) * r[k];
        r[i] = (f.c[i] - sum) / at(i, i);
    }
    for (size_t i = 0; i < q; ++i) {
        double sum = 0.0;
        for (size_t k = i; k < q; ++k) sum += f.rinv[k * p + i] * f.rinv[k * p + i];
        w[i] = sum;
    }
    for (size_t i = 0; i < q; ++i)
        if (!std::isfinite(r[i]) || !std::isfinite(w[i])) return false;
    return true;
}

VARLIND_CPU_CLONES void ssr_lanes(const HouseholderQr& f, size_t cols, const double* coef, double* out) {
    const size_t s = f.stride, m = f.m;
    V ssr = simd::broadcast(0.0);
    size_t i = 0;
    // Two rows at a time: their fitted values are independent chains.
    for (; i + 2 <= m; i += 2) {
        const double* a = f.x.data() + i * s;
        const double* b = a + s;
        V fa = simd::broadcast(0.0), fb = simd::broadcast(0.0);
        for (size_t j = 0; j < cols; ++j) {
            const V cj = simd::loaded(coef + j * kLanes);
            fa += simd::broadcast(a[j]) * cj;
            fb += simd::broadcast(b[j]) * cj;
        }
        const V da = simd::broadcast(f.y[i]) - fa, db = simd::broadcast(f.y[i + 1]) - fb;
        ssr += da * da;
        ssr += db * db;
    }
    for (; i < m; ++i) {
        const double* a = f.x.data() + i * s;
        V fa = simd::broadcast(0.0);
        for (size_t j = 0; j < cols; ++j) fa += simd::broadcast(a[j]) * simd::loaded(coef + j * kLanes);
        const V da = simd::broadcast(f.y[i]) - fa;
        ssr += da * da;
    }
    simd::store(out, ssr);
}

double qr_t_value(double rj, double wj, double ssr, size_t m, size_t p) {
    const double df = static_cast<double>(m) - static_cast<double>(p);
    if (!(df > 0.0)) return kNaN;
    const double var = wj * (ssr / df);
    return var > 0.0 ? rj / std::sqrt(var) : kNaN;
}


}  // namespace varlind::regression
