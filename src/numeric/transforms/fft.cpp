#include "numeric/transforms/fft.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace varlind::fft {

// One self-sorting pass of radix p over l1 sub-transforms of p * ido points:
// reads in[i + ido * (j + p * k)] and writes out[i + ido * (k + l1 * j)] for
// i < ido, j < p, k < l1, branch j of the butterfly at position i multiplied
// by twiddles[tw + (j - 1) * ido + i] = W(p * ido)^(i * j), W(m) the m-th
// root exp(-2 pi i / m).
struct Pass {
    size_t radix, l1, ido;
    size_t tw;     // offset into Plan::twiddles
    size_t root;   // offset into Plan::roots: W(p)^q for q < p
    size_t table;  // offset into Plan::products (radices above 13 only)
};

struct Plan {
    enum Kind : uint8_t { Direct, Bluestein, Real, RealOdd };
    Kind kind = Direct;
    size_t n = 0;
    // RealOdd: the smallest prime factor p of n; W(p)^e for e < p in
    // `roots`, W(n)^(i j) at (j - 1) m + i in `twiddles` (m = n / p).
    size_t radix = 0;
    // Direct: the passes in order.
    std::vector<Pass> passes;
    std::vector<Complex> twiddles, roots;
    // Per radix p above 13, the factors of its butterfly in the order the
    // pass reads them: see `pass_prime`.
    std::vector<Complex> products;
    // Bluestein: the plan of the convolution length m, the chirp
    // exp(-pi i k^2 / n) for k < n, and the conjugated transform of the chirp
    // filter over m, divided by m.
    // Real: the plan of length n / 2, and W(n)^k for k < n / 2 in `half`.
    // RealOdd: the complex plan of m and the real plan of m in `sub`; only
    // the complex plan of n when n is a prime, below kMinSplitRealOdd or
    // without a prime factor up to kMaxDirectPrime.
    PlanRef inner, sub;
    std::vector<Complex> chirp, filter, half;

    size_t bytes() const noexcept {
        const size_t values = twiddles.size() + roots.size() + products.size() + chirp.size() +
                              filter.size() + half.size();
        return sizeof(Plan) + passes.size() * sizeof(Pass) + values * sizeof(Complex);
    }
};

namespace {

// A complex value as one vector of two doubles (real, imaginary), so that an
// addition is one instruction; GCC and Clang lower it to the processor's
// vector registers, or to scalar code where it has none. Every operation is
// the scalar formula element by element (a product is re*re - im*im and
// re*im + im*re, a sign change a multiplication by -1), so the results do not
// depend on how it is lowered. `may_alias` and 8-byte alignment let it view
// the std::complex<double> buffers in place.
typedef double V __attribute__((vector_size(16), may_alias, aligned(8)));

inline V swap(V a) noexcept { return __builtin_shufflevector(a, a, 1, 0); }
inline V splat_re(V a) noexcept { return __builtin_shufflevector(a, a, 0, 0); }
inline V splat_im(V a) noexcept { return __builtin_shufflevector(a, a, 1, 1); }
inline V mul(V a, V b) noexcept { return splat_re(a) * b + (splat_im(a) * swap(b)) * V{-1.0, 1.0}; }
inline V conj(V a) noexcept { return a * V{1.0, -1.0}; }
inline V scaled(V a, double s) noexcept { return a * s; }
// -i * a
inline V rot_minus_i(V a) noexcept { return swap(a) * V{1.0, -1.0}; }
// r + i * u and r - i * u
inline V plus_i(V r, V u) noexcept { return r + swap(u) * V{-1.0, 1.0}; }
inline V minus_i(V r, V u) noexcept { return r + swap(u) * V{1.0, -1.0}; }

inline V* vec(Complex* p) noexcept { return reinterpret_cast<V*>(p); }
inline const V* vec(const Complex* p) noexcept { return reinterpret_cast<const V*>(p); }
inline V vec(Complex c) noexcept { return V{c.real(), c.imag()}; }

// W(n)^k = exp(-2 pi i k / n). The angle is reduced to the first octant and
// mapped back by symmetry, so values on the axes are exact and the roots of
// k and n - k are exact conjugates. On the octant, angle = 2 pi r / 8n for r
// in [0, n], and E(r) = E(a s + b) = E(a s) E(b) from a coarse and a fine
// table (s a power of two near sqrt(n)) of extended-precision sines and
// cosines rounded to doubles: about 3 sqrt(n) sines and cosines per plan
// instead of one per root, at an error of a few units in the last place.
class Roots {
public:
    explicit Roots(uint64_t n) : n_(n) {
        while ((uint64_t{1} << shift_) * (uint64_t{1} << shift_) < n + 1) ++shift_;
        const uint64_t step = uint64_t{1} << shift_;
        fine_.resize(step);
        for (uint64_t b = 0; b < step; ++b) fine_[b] = octant_angle(b);
        coarse_.resize((n >> shift_) + 1);
        for (uint64_t a = 0; a < coarse_.size(); ++a) coarse_[a] = octant_angle(a << shift_);
    }

    // W(n)^k for any k.
    Complex operator()(uint64_t k) const noexcept {
        k %= n_;
        const uint64_t eighths = 8 * k;  // n is a buffer length, far below 2^60
        return at(eighths / n_, eighths % n_);
    }

    // W(n)^k for k < count, stepping through the octants without dividing.
    void table(size_t count, std::vector<Complex>& out) const {
        out.resize(count);
        uint64_t oct = 0, rem = 0;  // 8k = oct * n + rem
        for (size_t k = 0; k < count; ++k) {
            out[k] = at(oct, rem);
            rem += 8;
            while (rem >= n_) rem -= n_, ++oct;
        }
    }

private:
    struct CosSin {
        double c, s;
    };

    CosSin octant_angle(uint64_t r) const noexcept {
        constexpr long double kQuarterPi = 0.785398163397448309615660845819875721L;
        const long double a =
            static_cast<long double>(r) / static_cast<long double>(n_) * kQuarterPi;
        return {static_cast<double>(std::cos(a)), static_cast<double>(std::sin(a))};
    }

    Complex at(uint64_t oct, uint64_t rem) const noexcept {
        const uint64_t r = (oct & 1) ? n_ - rem : rem;
        const CosSin& hi = coarse_[r >> shift_];
        const CosSin& lo = fine_[r & ((uint64_t{1} << shift_) - 1)];
        const double c = hi.c * lo.c - hi.s * lo.s;
        const double s = hi.s * lo.c + hi.c * lo.s;
        double re = 0.0, im = 0.0;  // cos and sin of 2 pi k / n
        switch (oct & 7) {
            case 0: re = c, im = s; break;
            case 1: re = s, im = c; break;
            case 2: re = -s, im = c; break;
            case 3: re = -c, im = s; break;
            case 4: re = -c, im = -s; break;
            case 5: re = -s, im = -c; break;
            case 6: re = s, im = -c; break;
            default: re = c, im = -s; break;
        }
        return {re, -im};
    }

    uint64_t n_;
    unsigned shift_ = 0;
    std::vector<CosSin> coarse_, fine_;
};

// ---------------------------------------------------------------- passes
//
// Each pass reads `in` and writes `out` as described at `Pass`; branch 0 and
// position i = 0 need no twiddle.

void pass2(const Pass& s, const V* in, V* out, const V* tw) noexcept {
    const size_t ido = s.ido, l1 = s.l1;
    for (size_t k = 0; k < l1; ++k) {
        const V* a0 = in + ido * (2 * k);
        const V* a1 = a0 + ido;
        V* b0 = out + ido * k;
        V* b1 = b0 + ido * l1;
        b0[0] = a0[0] + a1[0];
        b1[0] = a0[0] - a1[0];
        for (size_t i = 1; i < ido; ++i) {
            b0[i] = a0[i] + a1[i];
            b1[i] = mul(a0[i] - a1[i], tw[i]);
        }
    }
}

// The 4-point transform of x0..x3 into y0..y3.
inline void dft4(V x0, V x1, V x2, V x3, V& y0, V& y1, V& y2, V& y3) noexcept {
    const V t0 = x0 + x2, t1 = x0 - x2, t2 = x1 + x3, t3 = rot_minus_i(x1 - x3);
    y0 = t0 + t2;
    y1 = t1 + t3;
    y2 = t0 - t2;
    y3 = t1 - t3;
}

void pass4(const Pass& s, const V* in, V* out, const V* tw) noexcept {
    const size_t ido = s.ido, l1 = s.l1, step = ido * l1;
    for (size_t k = 0; k < l1; ++k) {
        const V* a = in + ido * (4 * k);
        V* b = out + ido * k;
        dft4(a[0], a[ido], a[2 * ido], a[3 * ido], b[0], b[step], b[2 * step], b[3 * step]);
        for (size_t i = 1; i < ido; ++i) {
            V y0, y1, y2, y3;
            dft4(a[i], a[ido + i], a[2 * ido + i], a[3 * ido + i], y0, y1, y2, y3);
            b[i] = y0;
            b[step + i] = mul(y1, tw[i]);
            b[2 * step + i] = mul(y2, tw[ido + i]);
            b[3 * step + i] = mul(y3, tw[2 * ido + i]);
        }
    }
}

// The 8-point transform as two 4-point ones of the even and odd inputs,
// joined through W(8)^j = (1 - i) / sqrt 2, -i and -(1 + i) / sqrt 2.
struct Eight {
    V y0, y1, y2, y3, y4, y5, y6, y7;
};

inline Eight dft8(const V* a, size_t stride) noexcept {
    constexpr double kHalfSqrt2 = 0.70710678118654752440;
    V e0, e1, e2, e3, o0, o1, o2, o3;
    dft4(a[0], a[2 * stride], a[4 * stride], a[6 * stride], e0, e1, e2, e3);
    dft4(a[stride], a[3 * stride], a[5 * stride], a[7 * stride], o0, o1, o2, o3);
    o1 = scaled(o1 + rot_minus_i(o1), kHalfSqrt2);
    o2 = rot_minus_i(o2);
    o3 = scaled(rot_minus_i(o3) - o3, kHalfSqrt2);
    return {e0 + o0, e1 + o1, e2 + o2, e3 + o3, e0 - o0, e1 - o1, e2 - o2, e3 - o3};
}

void pass8(const Pass& s, const V* in, V* out, const V* tw) noexcept {
    const size_t ido = s.ido, l1 = s.l1, step = ido * l1;
    for (size_t k = 0; k < l1; ++k) {
        const V* a = in + ido * (8 * k);
        V* b = out + ido * k;
        const Eight y = dft8(a, ido);
        b[0] = y.y0;
        b[step] = y.y1;
        b[2 * step] = y.y2;
        b[3 * step] = y.y3;
        b[4 * step] = y.y4;
        b[5 * step] = y.y5;
        b[6 * step] = y.y6;
        b[7 * step] = y.y7;
        for (size_t i = 1; i < ido; ++i) {
            const Eight z = dft8(a + i, ido);
            b[i] = z.y0;
            b[step + i] = mul(z.y1, tw[i]);
            b[2 * step + i] = mul(z.y2, tw[ido + i]);
            b[3 * step + i] = mul(z.y3, tw[2 * ido + i]);
            b[4 * step + i] = mul(z.y4, tw[3 * ido + i]);
            b[5 * step + i] = mul(z.y5, tw[4 * ido + i]);
            b[6 * step + i] = mul(z.y6, tw[5 * ido + i]);
            b[7 * step + i] = mul(z.y7, tw[6 * ido + i]);
        }
    }
}

// The 3-point transform: W(3) = c + i z.
inline void dft3(V a0, V a1, V a2, double c, double z, V& y0, V& y1, V& y2) noexcept {
    const V sum = a1 + a2, dif = a1 - a2;
    const V r = a0 + scaled(sum, c), u = scaled(dif, z);
    y0 = a0 + sum;
    y1 = plus_i(r, u);
    y2 = minus_i(r, u);
}

void pass3(const Pass& s, const V* in, V* out, const V* tw, const V* root) noexcept {
    const size_t ido = s.ido, l1 = s.l1, step = ido * l1;
    const double c = root[1][0], z = root[1][1];
    for (size_t k = 0; k < l1; ++k) {
        const V* a = in + ido * (3 * k);
        V* b = out + ido * k;
        dft3(a[0], a[ido], a[2 * ido], c, z, b[0], b[step], b[2 * step]);
        for (size_t i = 1; i < ido; ++i) {
            V y0, y1, y2;
            dft3(a[i], a[ido + i], a[2 * ido + i], c, z, y0, y1, y2);
            b[i] = y0;
            b[step + i] = mul(y1, tw[i]);
            b[2 * step + i] = mul(y2, tw[ido + i]);
        }
    }
}

// The 5-point transform: W(5) = c1 + i z1, W(5)^2 = c2 + i z2, and W(5)^4,
// the conjugate of W(5), has cosine c1 and sine part -z1.
struct Five {
    V y0, y1, y2, y3, y4;
};

inline Five dft5(V a0, V a1, V a2, V a3, V a4, double c1, double z1, double c2,
                 double z2) noexcept {
    const V s1 = a1 + a4, d1 = a1 - a4, s2 = a2 + a3, d2 = a2 - a3;
    const V r1 = a0 + scaled(s1, c1) + scaled(s2, c2);
    const V u1 = scaled(d1, z1) + scaled(d2, z2);
    const V r2 = a0 + scaled(s1, c2) + scaled(s2, c1);
    const V u2 = scaled(d1, z2) - scaled(d2, z1);
    return {a0 + s1 + s2, plus_i(r1, u1), plus_i(r2, u2), minus_i(r2, u2), minus_i(r1, u1)};
}

void pass5(const Pass& s, const V* in, V* out, const V* tw, const V* root) noexcept {
    const size_t ido = s.ido, l1 = s.l1, step = ido * l1;
    const double c1 = root[1][0], z1 = root[1][1], c2 = root[2][0], z2 = root[2][1];
    for (size_t k = 0; k < l1; ++k) {
        const V* a = in + ido * (5 * k);
        V* b = out + ido * k;
        const Five y = dft5(a[0], a[ido], a[2 * ido], a[3 * ido], a[4 * ido], c1, z1, c2, z2);
        b[0] = y.y0;
        b[step] = y.y1;
        b[2 * step] = y.y2;
        b[3 * step] = y.y3;
        b[4 * step] = y.y4;
        for (size_t i = 1; i < ido; ++i) {
            const Five z = dft5(a[i], a[ido + i], a[2 * ido + i], a[3 * ido + i], a[4 * ido + i],
                                c1, z1, c2, z2);
            b[i] = z.y0;
            b[step + i] = mul(z.y1, tw[i]);
            b[2 * step + i] = mul(z.y2, tw[ido + i]);
            b[3 * step + i] = mul(z.y3, tw[2 * ido + i]);
            b[4 * step + i] = mul(z.y4, tw[3 * ido + i]);
        }
    }
}

// Largest odd prime done by a direct pass: a tuning constant. A length with
// a larger prime factor always runs as Bluestein's convolution; at or below
// it, the cost model of `pass_cost` chooses.
constexpr size_t kMaxDirectPrime = 127;

// An odd prime p: inputs q and p - q pair into their sum and difference, so
// outputs j and p - j share the cosine sums r_j = a0 + sum_q s_q cos(qj) and
// differ in the sign of the sine sums u_j = sum_q d_q sin(qj). Each r_j and
// u_j adds its terms in order of q.
//
// For the small primes, known at compile time, the loops unroll completely.
// Otherwise four outputs j advance together through q, so that their sums
// overlap in the processor, reading their factors from `cs` in order: for
// the block of j = 4b + 1 .. 4b + 4 and each q, the vectors (cos, cos) and
// (sin, sin) of W(p)^(q j) for each of the four j in turn.
template <size_t P>
void pass_prime(const Pass& s, const V* in, V* out, const V* tw, const V* root,
                const V* cs) noexcept {
    constexpr size_t kMaxHalf = P ? (P - 1) / 2 : kMaxDirectPrime / 2;
    const size_t p = P ? P : s.radix, half = (p - 1) / 2;
    const size_t ido = s.ido, l1 = s.l1, step = ido * l1;
    V sum[kMaxHalf], dif[kMaxHalf], r[kMaxHalf + 3], u[kMaxHalf + 3];
    for (size_t k = 0; k < l1; ++k) {
        const V* a = in + ido * (p * k);
        V* b = out + ido * k;
        for (size_t i = 0; i < ido; ++i) {
            const V a0 = a[i];
            V total = a0;
#pragma GCC unroll 16
            for (size_t q = 1; q <= half; ++q) {
                const V x = a[q * ido + i], y = a[(p - q) * ido + i];
                sum[q - 1] = x + y;
                dif[q - 1] = x - y;
                total += sum[q - 1];
            }
            b[i] = total;
            if constexpr (P != 0) {
#pragma GCC unroll 16
                for (size_t j = 1; j <= half; ++j) {
                    V rj = a0, uj = V{0.0, 0.0};
#pragma GCC unroll 16
                    for (size_t q = 1; q <= half; ++q) {
                        const size_t e = q * j % P;
                        rj += scaled(sum[q - 1], root[e][0]);
                        uj += scaled(dif[q - 1], root[e][1]);
                    }
                    r[j - 1] = rj;
                    u[j - 1] = uj;
                }
            } else {
                const V* f = cs;
                for (size_t j = 1; j <= half; j += 4) {
                    // j .. j + 3; past `half` the extra sums are never read.
                    V r0 = a0, r1 = a0, r2 = a0, r3 = a0;
                    V u0{0.0, 0.0}, u1 = u0, u2 = u0, u3 = u0;
                    for (size_t q = 0; q < half; ++q, f += 8) {
                        const V sq = sum[q], dq = dif[q];
                        r0 += sq * f[0], u0 += dq * f[1];
                        r1 += sq * f[2], u1 += dq * f[3];
                        r2 += sq * f[4], u2 += dq * f[5];
                        r3 += sq * f[6], u3 += dq * f[7];
                    }
                    r[j - 1] = r0, r[j] = r1, r[j + 1] = r2, r[j + 2] = r3;
                    u[j - 1] = u0, u[j] = u1, u[j + 1] = u2, u[j + 2] = u3;
                }
            }
#pragma GCC unroll 16
            for (size_t j = 1; j <= half; ++j) {
                V lo = plus_i(r[j - 1], u[j - 1]), hi = minus_i(r[j - 1], u[j - 1]);
                if (i != 0) {
                    lo = mul(lo, tw[(j - 1) * ido + i]);
                    hi = mul(hi, tw[(p - j - 1) * ido + i]);
                }
                b[j * step + i] = lo;
                b[(p - j) * step + i] = hi;
            }
        }
    }
}

void run_passes(const Plan& plan, Complex* data, Complex* scratch) noexcept {
    V* in = vec(data);
    V* out = vec(scratch);
    for (const Pass& s : plan.passes) {
        const V* tw = vec(plan.twiddles.data() + s.tw);
        const V* root = vec(plan.roots.data() + s.root);
        const V* cs = vec(plan.products.data() + s.table);
        switch (s.radix) {
            case 2: pass2(s, in, out, tw); break;
            case 3: pass3(s, in, out, tw, root); break;
            case 4: pass4(s, in, out, tw); break;
            case 5: pass5(s, in, out, tw, root); break;
            case 7: pass_prime<7>(s, in, out, tw, root, cs); break;
            case 8: pass8(s, in, out, tw); break;
            case 11: pass_prime<11>(s, in, out, tw, root, cs); break;
            case 13: pass_prime<13>(s, in, out, tw, root, cs); break;
            default: pass_prime<0>(s, in, out, tw, root, cs); break;
        }
        std::swap(in, out);
    }
    if (in != vec(data)) std::copy(in, in + plan.n, vec(data));
}

// x * chirp, convolved with the conjugate chirp through two transforms of
// the smooth length m, times the chirp again:
//     X[k] = w[k] * sum_t (x[t] w[t]) conj(w[k - t]),  w[j] = exp(-pi i j^2 / n),
// from 2kt = k^2 + t^2 - (k - t)^2. The inverse transform of the convolution
// is a forward transform of the conjugate, folded into the filter.
void run_bluestein(const Plan& plan, Complex* data, Complex* scratch) noexcept {
    const Plan& inner = *plan.inner;
    const size_t n = plan.n, m = inner.n;
    V* x = vec(data);
    V* buf = vec(scratch);
    const V* chirp = vec(plan.chirp.data());
    const V* filter = vec(plan.filter.data());
    for (size_t t = 0; t < n; ++t) buf[t] = mul(x[t], chirp[t]);
    std::fill(buf + n, buf + m, V{0.0, 0.0});
    run_passes(inner, scratch, scratch + m);
    for (size_t j = 0; j < m; ++j) buf[j] = mul(conj(buf[j]), filter[j]);
    run_passes(inner, scratch, scratch + m);
    for (size_t k = 0; k < n; ++k) x[k] = mul(chirp[k], conj(buf[k]));
}

// The complex transform of data[0 .. n) in place, n the plan's length.
void forward(const Plan& plan, Complex* data, Complex* scratch) noexcept {
    if (plan.kind == Plan::Bluestein)
        run_bluestein(plan, data, scratch);
    else
        run_passes(plan, data, scratch);
}

// The first step of the real transform of odd length n = p m (see `Plan`),
// two positions i, i + 1 at a time, one in each lane of a vector: for the p
// real values a_q = x[i + q m], the sums s_q and differences d_q of a_q and
// a_(p-q) give y0[i] = a_0 + sum_q s_q and, for j = 1 .. (p-1)/2, output j
// of their p-point transform, (a_0 + sum_q s_q cos(q j), sum_q d_q times the
// sine part of W(p)^(q j)), the sums taken in order of q, which is
// multiplied by the twiddle W(n)^(i j) (but at i = 0) into Y_j[i]. With P
// known at compile time the loops unroll.
template <size_t P>
void real_odd_step(const Plan& plan, const double* x, V* Y, double* y0) noexcept {
    constexpr size_t kMaxHalf = P ? (P - 1) / 2 : kMaxDirectPrime / 2;
    const size_t p = P ? P : plan.radix, half = (p - 1) / 2, m = plan.n / p;
    const Complex* root = plan.roots.data();
    const V* tw = vec(plan.twiddles.data());
    V sum[kMaxHalf], dif[kMaxHalf];
    for (size_t i = 0; i < m; i += 2) {
        // An odd m leaves the last position alone: both lanes read it and
        // only lane 0 is stored.
        const size_t i1 = i + 1 < m ? i + 1 : i;
        auto at = [&](size_t q) { return V{x[i + q * m], x[i1 + q * m]}; };
        const V a0 = at(0);
        V total = a0;
#pragma GCC unroll 16
        for (size_t q = 1; q <= half; ++q) {
            const V u = at(q), v = at(p - q);
            sum[q - 1] = u + v;
            dif[q - 1] = u - v;
            total += sum[q - 1];
        }
        y0[i] = total[0];
        if (i1 != i) y0[i1] = total[1];
        auto store = [&](size_t j, V r, V u) {
            const V lo = __builtin_shufflevector(r, u, 0, 2);  // position i
            const V hi = __builtin_shufflevector(r, u, 1, 3);  // position i + 1
            V* y = Y + (j - 1) * m;
            const V* w = tw + (j - 1) * m;
            y[i] = i == 0 ? lo : mul(lo, w[i]);
            if (i1 != i) y[i1] = mul(hi, w[i1]);
        };
        if constexpr (P != 0) {
#pragma GCC unroll 16
            for (size_t j = 1; j <= half; ++j) {
                V r = a0, u{0.0, 0.0};
#pragma GCC unroll 16
                for (size_t q = 1; q <= half; ++q) {
                    const Complex w = root[q * j % P];
                    r += scaled(sum[q - 1], w.real());
                    u += scaled(dif[q - 1], w.imag());
                }
                store(j, r, u);
            }
        } else {
            // Four outputs j at once, as in `pass_prime`.
            for (size_t j = 1; j <= half; j += 4) {
                V r[4] = {a0, a0, a0, a0}, u[4] = {};
                size_t e[4] = {0, 0, 0, 0};  // q * (j + t) mod p
                for (size_t q = 1; q <= half; ++q) {
#pragma GCC unroll 4
                    for (size_t t = 0; t < 4; ++t) {
                        e[t] += j + t;
                        e[t] = e[t] >= p ? e[t] - p : e[t];
                        r[t] += scaled(sum[q - 1], root[e[t]].real());
                        u[t] += scaled(dif[q - 1], root[e[t]].imag());
                    }
                }
                for (size_t t = 0; t < 4 && j + t <= half; ++t) store(j + t, r[t], u[t]);
            }
        }
    }
}

// The real transform of odd length n = p m (see `Plan`): x holds n values,
// out receives bins 0 .. (n - 1) / 2.
void run_real_odd(const Plan& plan, const double* x, Complex* out, Complex* work) noexcept {
    const size_t n = plan.n, p = plan.radix, m = n / p, half = (p - 1) / 2;
    if (!plan.sub) {  // a prime or a short length: the complex transform
        for (size_t t = 0; t < n; ++t) work[t] = {x[t], 0.0};
        forward(*plan.inner, work, work + n);
        std::copy(work, work + (n - 1) / 2 + 1, out);
        return;
    }
    // Y_j (j = 1 .. half) in work, m each; y0, m real values, after them.
    double* y0 = reinterpret_cast<double*>(work + half * m);
    Complex* rest = work + half * m + (m + 1) / 2;
    switch (p) {
        case 3: real_odd_step<3>(plan, x, vec(work), y0); break;
        case 5: real_odd_step<5>(plan, x, vec(work), y0); break;
        case 7: real_odd_step<7>(plan, x, vec(work), y0); break;
        default: real_odd_step<0>(plan, x, vec(work), y0); break;
    }
    for (size_t j = 1; j <= half; ++j) forward(*plan.inner, work + (j - 1) * m, rest);
    Complex* R = rest;  // bins 0 .. (m - 1) / 2 of the transform of y0
    run_real_odd(*plan.sub, y0, R, rest + (m + 1) / 2);
    // X[j + p k2] is bin k2 of Y_j (of y0 for j = 0); X[n - k] is the
    // conjugate of X[k].
    size_t j = 0, k2 = 0;  // k = j + p k2
    for (size_t k = 0; k <= (n - 1) / 2; ++k) {
        if (j == 0)
            out[k] = R[k2];
        else if (j <= half)
            out[k] = work[(j - 1) * m + k2];
        else
            out[k] = std::conj(work[(p - j - 1) * m + (m - 1 - k2)]);
        if (++j == p) j = 0, ++k2;
    }
}

// ---------------------------------------------------------------- planning

// The plans of the complex transform of length n >= 1 and of the real
// transforms of length n (see `PlanCache`), from the process-wide planner
// at the end of this section.
PlanRef complex_plan(size_t n);
PlanRef real_plan(size_t n);

// Radix 8, then 4, then one 2 moved to the front, then odd primes ascending.
std::vector<size_t> factorize(size_t n) {
    std::vector<size_t> f;
    while (n % 8 == 0) {
        f.push_back(8);
        n /= 8;
    }
    while (n % 4 == 0) {
        f.push_back(4);
        n /= 4;
    }
    if (n % 2 == 0) {
        n /= 2;
        f.push_back(2);
        std::swap(f.front(), f.back());
    }
    for (size_t p = 3; p <= n / p; p += 2) {
        while (n % p == 0) {
            f.push_back(p);
            n /= p;
        }
    }
    if (n > 1) f.push_back(n);
    return f;
}

// Relative cost per point of a pass of radix p: tuning constants, used only
// to choose between direct passes and Bluestein and among the convolution
// lengths of Bluestein. They decide which sequence of operations a length
// runs, so a change to them can change the last bits of its results.
double pass_cost(size_t p) noexcept {
    switch (p) {
        case 2: return 8.0;
        case 4: return 12.0;
        case 8: return 18.0;
        case 3: return 11.0;
        case 5: return 16.0;
        case 7: return 23.0;
        case 11: return 32.0;
        case 13: return 36.0;
        default: return 2.0 * static_cast<double>(p) + 10.0;
    }
}

double direct_cost(size_t n, const std::vector<size_t>& factors) noexcept {
    double per_point = 0.0;
    for (size_t f : factors) per_point += pass_cost(f);
    return per_point * static_cast<double>(n);
}

// The cheapest 2-3-5-smooth length at least `target`.
size_t convolution_length(size_t target) {
    size_t best = std::bit_ceil(target);
    double best_cost = direct_cost(best, factorize(best));
    for (size_t p5 = 1; p5 < best; p5 *= 5) {
        for (size_t p35 = p5; p35 < best; p35 *= 3) {
            size_t m = p35;
            while (m < target) m *= 2;
            const double c = direct_cost(m, factorize(m));
            if (c < best_cost || (c == best_cost && m < best)) best = m, best_cost = c;
        }
    }
    return best;
}

void add_passes(Plan& plan, const std::vector<size_t>& factors) {
    const size_t n = plan.n;
    std::vector<Complex> root;  // W(n)^m for m < n: every twiddle is one of them
    Roots(n).table(n, root);
    size_t count = 0, l1 = 1;
    for (size_t p : factors) count += (p - 1) * (n / (l1 *= p));
    plan.twiddles.reserve(count);
    l1 = 1;
    for (size_t p : factors) {
        const size_t ido = n / (l1 * p);
        plan.passes.push_back(
            Pass{p, l1, ido, plan.twiddles.size(), plan.roots.size(), plan.products.size()});
        for (size_t j = 1; j < p; ++j)
            for (size_t i = 0; i < ido; ++i) plan.twiddles.push_back(root[i * j * l1]);
        if (p % 2 == 1) {
            std::vector<Complex> radix_root;
            Roots(p).table(p, radix_root);
            plan.roots.insert(plan.roots.end(), radix_root.begin(), radix_root.end());
            if (p > 13) {
                const size_t half = (p - 1) / 2;
                for (size_t j = 1; j <= half; j += 4)
                    for (size_t q = 1; q <= half; ++q)
                        for (size_t t = j; t < j + 4; ++t) {
                            const Complex w = radix_root[q * t % p];
                            plan.products.push_back({w.real(), w.real()});
                            plan.products.push_back({w.imag(), w.imag()});
                        }
            }
        }
        l1 *= p;
    }
}

std::shared_ptr<Plan> build_complex(size_t n) {
    auto plan = std::make_shared<Plan>();
    plan->n = n;
    const std::vector<size_t> factors = factorize(n);
    size_t largest = 1;  // prime factor
    for (size_t f : factors) largest = std::max(largest, f == 4 || f == 8 ? size_t{2} : f);
    if (largest <= 5) {
        add_passes(*plan, factors);
        return plan;
    }
    const size_t m = convolution_length(2 * n - 1);
    const double bluestein_cost = 2.0 * direct_cost(m, factorize(m)) + 20.0 * static_cast<double>(m);
    if (largest <= kMaxDirectPrime && direct_cost(n, factors) <= bluestein_cost) {
        add_passes(*plan, factors);
        return plan;
    }
    plan->kind = Plan::Bluestein;
    plan->inner = complex_plan(m);
    plan->chirp.resize(n);
    const Roots root(2 * n);
    uint64_t sq = 0;  // k^2 mod 2n, kept in range step by step
    for (size_t k = 0; k < n; ++k) {
        plan->chirp[k] = root(sq);
        sq = (sq + 2 * k + 1) % (2 * n);
    }
    std::vector<Complex> b(m, Complex{0.0, 0.0}), work(m);
    b[0] = std::conj(plan->chirp[0]);
    for (size_t j = 1; j < n; ++j) b[j] = b[m - j] = std::conj(plan->chirp[j]);
    run_passes(*plan->inner, b.data(), work.data());
    const double scale = 1.0 / static_cast<double>(m);
    plan->filter.resize(m);
    for (size_t j = 0; j < m; ++j) plan->filter[j] = std::conj(b[j]) * scale;
    return plan;
}

// Below this length a real transform of odd length runs as the complex one:
// a tuning constant, which keeps short lengths on the simpler route.
constexpr size_t kMinSplitRealOdd = 64;

std::shared_ptr<Plan> build_real_odd(size_t n) {
    auto plan = std::make_shared<Plan>();
    plan->kind = Plan::RealOdd;
    plan->n = n;
    size_t p = 3;
    while (p <= n / p && n % p != 0) p += 2;
    if (n % p != 0) p = n;  // n is prime
    plan->radix = p;
    const size_t m = n / p, half = (p - 1) / 2;
    if (m == 1 || n < kMinSplitRealOdd || p > kMaxDirectPrime) {
        plan->inner = complex_plan(n);
        return plan;
    }
    Roots(p).table(p, plan->roots);
    plan->inner = complex_plan(m);
    plan->sub = real_plan(m);
    std::vector<Complex> root;  // W(n)^e for e < n / 2: i j stays below it
    Roots(n).table(n / 2, root);
    plan->twiddles.resize(half * m);
    for (size_t j = 1; j <= half; ++j)
        for (size_t i = 0; i < m; ++i) plan->twiddles[(j - 1) * m + i] = root[i * j];
    return plan;
}

std::shared_ptr<Plan> build_real(size_t n) {
    if (n % 2 == 1) return build_real_odd(n);
    auto plan = std::make_shared<Plan>();
    plan->kind = Plan::Real;
    plan->n = n;
    const size_t h = n / 2;
    plan->inner = complex_plan(h);
    Roots(n).table(h, plan->half);
    return plan;
}

// Plans live in one map behind one lock, held only to find or insert. A
// batch over series of many distinct lengths would otherwise keep every plan
// for ever, so an insertion past a memory budget first drops the least
// recently used plans that no caller holds, down to half the budget; a
// dropped plan is rebuilt identically when next needed. Plans of more than
// kKeepAtMost bytes are never kept.
class Planner {
public:
    PlanRef get(Plan::Kind kind, size_t n) {
        const uint64_t key = (static_cast<uint64_t>(n) << 1) | (kind == Plan::Real ? 1u : 0u);
        {
            std::lock_guard<std::mutex> lock(mu_);
            auto it = plans_.find(key);
            if (it != plans_.end()) {
                it->second.used = ++clock_;
                return it->second.plan;
            }
        }
        std::shared_ptr<Plan> built = kind == Plan::Real ? build_real(n) : build_complex(n);
        // A plan this large belongs to a long series, whose transforms cost
        // far more than building it again; it lives as long as its callers
        // hold it, instead of for the life of the process.
        if (built->bytes() > kKeepAtMost) return built;
        std::lock_guard<std::mutex> lock(mu_);
        auto it = plans_.find(key);
        if (it != plans_.end()) return it->second.plan;  // another thread was first
        const size_t bytes = built->bytes();
        if (bytes_ + bytes > kBudget) evict_unused(kBudget / 2);
        it = plans_.emplace(key, Entry{std::move(built), ++clock_}).first;
        bytes_ += bytes;
        return it->second.plan;
    }

private:
    static constexpr size_t kBudget = size_t{128} << 20;
    static constexpr size_t kKeepAtMost = size_t{8} << 20;

    struct Entry {
        PlanRef plan;
        uint64_t used;  // clock_ at the last lookup
    };

    // Only the map can hand out a plan, and it does so under the lock, so a
    // plan the map alone holds stays unheld until it is erased.
    void evict_unused(size_t target) {
        std::vector<std::pair<uint64_t, uint64_t>> unused;  // (used, key)
        for (const auto& [key, entry] : plans_)
            if (entry.plan.use_count() == 1) unused.emplace_back(entry.used, key);
        std::sort(unused.begin(), unused.end());
        for (const auto& [used, key] : unused) {
            if (bytes_ <= target) break;
            auto it = plans_.find(key);
            bytes_ -= it->second.plan->bytes();
            plans_.erase(it);
        }
    }

    std::mutex mu_;
    std::unordered_map<uint64_t, Entry> plans_;
    size_t bytes_ = 0;
    uint64_t clock_ = 0;
};

// Created on first use and never destroyed, so worker threads still running
// at process exit never see it torn down.
Planner& planner() {
    static Planner* p = new Planner;
    return *p;
}

PlanRef complex_plan(size_t n) { return planner().get(Plan::Direct, n); }

PlanRef real_plan(size_t n) { return planner().get(Plan::Real, n); }

}  // namespace

const Plan& PlanCache::real(size_t n) {
    for (const Slot& s : slots_)
        if (s.plan && s.n == n) return *s.plan;
    Slot& s = slots_[next_];
    next_ = (next_ + 1) % slots_.size();
    s.plan = real_plan(n);
    s.n = n;
    return *s.plan;
}

size_t scratch_size(const Plan& plan) noexcept {
    switch (plan.kind) {
        case Plan::Bluestein: return 2 * plan.inner->n;
        case Plan::Real: return scratch_size(*plan.inner);
        case Plan::RealOdd: {
            const size_t n = plan.n, m = n / plan.radix, half = (plan.radix - 1) / 2;
            if (!plan.sub) return n + scratch_size(*plan.inner);
            const size_t sub = (m + 1) / 2 + scratch_size(*plan.sub);
            return half * m + (m + 1) / 2 + std::max(scratch_size(*plan.inner), sub);
        }
        default: return plan.n;
    }
}

void forward_real_odd(const Plan& plan, const double* x, Complex* out, Complex* scratch) noexcept {
    run_real_odd(plan, x, out, scratch);
}

// With Z the transform of z = even + i * odd samples, the transforms of the
// even and odd samples are A = (Z[k] + conj Z[h-k]) / 2 and
// B = (Z[k] - conj Z[h-k]) / 2i, and X[k] = A + W(n)^k B,
// X[h-k] = conj(A - W(n)^k B).
void forward_real(const Plan& plan, Complex* data, Complex* scratch) noexcept {
    const size_t h = plan.n / 2;
    forward(*plan.inner, data, scratch);
    V* z = vec(data);
    const V* w = vec(plan.half.data());
    const V z0 = z[0];
    z[0] = V{z0[0] + z0[1], 0.0};
    z[h] = V{z0[0] - z0[1], 0.0};
    for (size_t k = 1; k <= h / 2; ++k) {
        const V a = z[k], b = conj(z[h - k]);
        const V even = (a + b) * 0.5;
        const V odd = rot_minus_i(a - b) * 0.5;
        const V wodd = mul(w[k], odd);
        z[h - k] = conj(even - wodd);
        z[k] = even + wodd;
    }
}

// The even outputs r[2s] are the length-h transform of E[k] = y[k] + y[k+h],
// the odd ones of O[k] = (y[k] - y[k+h]) W(n)^k; both are real, so one
// complex transform of E + i O gives them interleaved. y[k+h] is the
// conjugate of y[h-k].
void forward_hermitian(const Plan& plan, Complex* data, Complex* scratch) noexcept {
    const size_t h = plan.n / 2;
    V* y = vec(data);
    const V* w = vec(plan.half.data());
    {
        const V a = y[0], b = conj(y[h]);
        y[0] = plus_i(a + b, a - b);
    }
    for (size_t k = 1; k <= h / 2; ++k) {
        const V a = y[k], b = conj(y[h - k]);
        const V e = a + b, o = mul(a - b, w[k]);
        y[h - k] = plus_i(conj(e), conj(o));
        y[k] = plus_i(e, o);
    }
    forward(*plan.inner, data, scratch);
}

}  // namespace varlind::fft
