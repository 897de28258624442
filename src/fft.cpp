#include "fft.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace varlind::fft {

// One self-sorting pass of radix p over l1 sub-transforms of p * ido points:
// reads in[i + ido * (j + p * k)] and writes out[i + ido * (k + l1 * j)] for
// i < ido, j < p, k < l1, branch j of the butterfly at position i multiplied
// by twiddles[tw + (j - 1) * ido + i] = W(p * ido)^(i * j), W(m) the m-th
// root exp(-2 pi i / m).
struct Pass {
    size_t radix, l1, ido;
    size_t tw;    // offset into Plan::twiddles
    size_t root;  // offset into Plan::roots: W(p)^q for q < p
};

struct Plan {
    enum Kind : uint8_t { Direct, Bluestein, Real };
    Kind kind = Direct;
    size_t n = 0;
    // Direct: the passes in order.
    std::vector<Pass> passes;
    std::vector<Complex> twiddles, roots;
    // Bluestein: the convolution length's plan, the chirp exp(-pi i k^2 / n)
    // for k < n, and the conjugated transform of the chirp filter over m.
    // Real: the plan of length n / 2 and W(n)^k for k < n / 2 in `chirp`.
    PlanRef inner;
    std::vector<Complex> chirp, filter;

    size_t bytes() const noexcept {
        return sizeof(Plan) + passes.size() * sizeof(Pass) +
               (twiddles.size() + roots.size() + chirp.size() + filter.size()) * sizeof(Complex);
    }
};

namespace {

// Products written out: std::complex's operator* checks for NaN and calls a
// library routine, and its rounding is not ours to pin.
inline Complex mul(Complex a, Complex b) noexcept {
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}
inline Complex conj(Complex a) noexcept { return {a.real(), -a.imag()}; }
// -i * a
inline Complex rot_minus_i(Complex a) noexcept { return {a.imag(), -a.real()}; }
// a + i * b and a - i * b
inline Complex plus_i(Complex a, Complex b) noexcept {
    return {a.real() - b.imag(), a.imag() + b.real()};
}
inline Complex minus_i(Complex a, Complex b) noexcept {
    return {a.real() + b.imag(), a.imag() - b.real()};
}
inline Complex scaled(Complex a, double s) noexcept { return {a.real() * s, a.imag() * s}; }

// W(n)^k = exp(-2 pi i k / n), evaluated in extended precision on the first
// octant and mapped by symmetry: values on the axes are exact, and the roots
// of k and n - k are exact conjugates.
Complex unit_root(uint64_t k, uint64_t n) noexcept {
    k %= n;
    const uint64_t eighths = 8 * k;  // n is a buffer length, far below 2^60
    const uint64_t oct = eighths / n, rem = eighths % n;
    constexpr long double kQuarterPi = 0.785398163397448309615660845819875721L;
    const long double frac = static_cast<long double>((oct & 1) ? n - rem : rem) /
                             static_cast<long double>(n);
    const double c = static_cast<double>(std::cos(frac * kQuarterPi));
    const double s = static_cast<double>(std::sin(frac * kQuarterPi));
    double re = 0.0, im = 0.0;  // cos and sin of 2 pi k / n
    switch (oct) {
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

// ---------------------------------------------------------------- passes

void pass2(const Pass& s, const Complex* in, Complex* out, const Complex* tw) noexcept {
    const size_t ido = s.ido, l1 = s.l1;
    for (size_t k = 0; k < l1; ++k) {
        const Complex* a0 = in + ido * (2 * k);
        const Complex* a1 = a0 + ido;
        Complex* b0 = out + ido * k;
        Complex* b1 = out + ido * (k + l1);
        b0[0] = a0[0] + a1[0];
        b1[0] = a0[0] - a1[0];
        for (size_t i = 1; i < ido; ++i) {
            b0[i] = a0[i] + a1[i];
            b1[i] = mul(a0[i] - a1[i], tw[i]);
        }
    }
}

void pass4(const Pass& s, const Complex* in, Complex* out, const Complex* tw) noexcept {
    const size_t ido = s.ido, l1 = s.l1;
    const Complex* tw1 = tw;
    const Complex* tw2 = tw + ido;
    const Complex* tw3 = tw + 2 * ido;
    for (size_t k = 0; k < l1; ++k) {
        const Complex* a0 = in + ido * (4 * k);
        const Complex* a1 = a0 + ido;
        const Complex* a2 = a1 + ido;
        const Complex* a3 = a2 + ido;
        Complex* b0 = out + ido * k;
        Complex* b1 = b0 + ido * l1;
        Complex* b2 = b1 + ido * l1;
        Complex* b3 = b2 + ido * l1;
        for (size_t i = 0; i < ido; ++i) {
            const Complex t0 = a0[i] + a2[i], t1 = a0[i] - a2[i];
            const Complex t2 = a1[i] + a3[i], t3 = rot_minus_i(a1[i] - a3[i]);
            b0[i] = t0 + t2;
            if (i == 0) {
                b1[0] = t1 + t3;
                b2[0] = t0 - t2;
                b3[0] = t1 - t3;
            } else {
                b1[i] = mul(t1 + t3, tw1[i]);
                b2[i] = mul(t0 - t2, tw2[i]);
                b3[i] = mul(t1 - t3, tw3[i]);
            }
        }
    }
}

void pass3(const Pass& s, const Complex* in, Complex* out, const Complex* tw,
           const Complex* root) noexcept {
    const size_t ido = s.ido, l1 = s.l1;
    const double c = root[1].real(), z = root[1].imag();
    for (size_t k = 0; k < l1; ++k) {
        const Complex* a0 = in + ido * (3 * k);
        const Complex* a1 = a0 + ido;
        const Complex* a2 = a1 + ido;
        Complex* b0 = out + ido * k;
        Complex* b1 = b0 + ido * l1;
        Complex* b2 = b1 + ido * l1;
        for (size_t i = 0; i < ido; ++i) {
            const Complex sum = a1[i] + a2[i], dif = a1[i] - a2[i];
            b0[i] = a0[i] + sum;
            const Complex r = a0[i] + scaled(sum, c), u = scaled(dif, z);
            if (i == 0) {
                b1[0] = plus_i(r, u);
                b2[0] = minus_i(r, u);
            } else {
                b1[i] = mul(plus_i(r, u), tw[i]);
                b2[i] = mul(minus_i(r, u), tw[ido + i]);
            }
        }
    }
}

void pass5(const Pass& s, const Complex* in, Complex* out, const Complex* tw,
           const Complex* root) noexcept {
    const size_t ido = s.ido, l1 = s.l1;
    const double c1 = root[1].real(), z1 = root[1].imag();
    const double c2 = root[2].real(), z2 = root[2].imag();
    for (size_t k = 0; k < l1; ++k) {
        const Complex* a0 = in + ido * (5 * k);
        const Complex* a1 = a0 + ido;
        const Complex* a2 = a1 + ido;
        const Complex* a3 = a2 + ido;
        const Complex* a4 = a3 + ido;
        Complex* b0 = out + ido * k;
        Complex* b1 = b0 + ido * l1;
        Complex* b2 = b1 + ido * l1;
        Complex* b3 = b2 + ido * l1;
        Complex* b4 = b3 + ido * l1;
        for (size_t i = 0; i < ido; ++i) {
            const Complex s1 = a1[i] + a4[i], d1 = a1[i] - a4[i];
            const Complex s2 = a2[i] + a3[i], d2 = a2[i] - a3[i];
            b0[i] = a0[i] + s1 + s2;
            // W^(2*2) = W^3 conjugated = conj(W): cos c1, sine part -z1.
            const Complex r1 = a0[i] + scaled(s1, c1) + scaled(s2, c2);
            const Complex u1 = scaled(d1, z1) + scaled(d2, z2);
            const Complex r2 = a0[i] + scaled(s1, c2) + scaled(s2, c1);
            const Complex u2 = scaled(d1, z2) - scaled(d2, z1);
            if (i == 0) {
                b1[0] = plus_i(r1, u1);
                b4[0] = minus_i(r1, u1);
                b2[0] = plus_i(r2, u2);
                b3[0] = minus_i(r2, u2);
            } else {
                b1[i] = mul(plus_i(r1, u1), tw[i]);
                b4[i] = mul(minus_i(r1, u1), tw[3 * ido + i]);
                b2[i] = mul(plus_i(r2, u2), tw[ido + i]);
                b3[i] = mul(minus_i(r2, u2), tw[2 * ido + i]);
            }
        }
    }
}

// Largest odd prime done by a direct pass; beyond it Bluestein is cheaper.
constexpr size_t kMaxDirectPrime = 97;

// Any odd prime p: inputs q and p - q pair into their sum and difference, so
// output j and p - j share the cosine sums and differ in the sign of the sine
// sums.
void pass_odd(const Pass& s, const Complex* in, Complex* out, const Complex* tw,
              const Complex* root) noexcept {
    const size_t p = s.radix, ido = s.ido, l1 = s.l1, half = (p - 1) / 2;
    Complex sum[kMaxDirectPrime / 2], dif[kMaxDirectPrime / 2];
    for (size_t k = 0; k < l1; ++k) {
        const Complex* a = in + ido * (p * k);
        Complex* b = out + ido * k;
        for (size_t i = 0; i < ido; ++i) {
            const Complex a0 = a[i];
            Complex total = a0;
            for (size_t q = 1; q <= half; ++q) {
                const Complex x = a[q * ido + i], y = a[(p - q) * ido + i];
                sum[q - 1] = x + y;
                dif[q - 1] = x - y;
                total += sum[q - 1];
            }
            b[i] = total;
            for (size_t j = 1; j <= half; ++j) {
                Complex r = a0, u{0.0, 0.0};
                size_t e = 0;  // q * j mod p
                for (size_t q = 1; q <= half; ++q) {
                    e += j;
                    if (e >= p) e -= p;
                    r += scaled(sum[q - 1], root[e].real());
                    u += scaled(dif[q - 1], root[e].imag());
                }
                Complex lo = plus_i(r, u), hi = minus_i(r, u);
                if (i != 0) {
                    lo = mul(lo, tw[(j - 1) * ido + i]);
                    hi = mul(hi, tw[(p - j - 1) * ido + i]);
                }
                b[ido * l1 * j + i] = lo;
                b[ido * l1 * (p - j) + i] = hi;
            }
        }
    }
}

void run_passes(const Plan& plan, Complex* data, Complex* scratch) noexcept {
    Complex* in = data;
    Complex* out = scratch;
    for (const Pass& s : plan.passes) {
        const Complex* tw = plan.twiddles.data() + s.tw;
        const Complex* root = plan.roots.data() + s.root;
        switch (s.radix) {
            case 2: pass2(s, in, out, tw); break;
            case 3: pass3(s, in, out, tw, root); break;
            case 4: pass4(s, in, out, tw); break;
            case 5: pass5(s, in, out, tw, root); break;
            default: pass_odd(s, in, out, tw, root); break;
        }
        std::swap(in, out);
    }
    if (in != data) std::copy(in, in + plan.n, data);
}

// x * chirp, convolved with the conjugate chirp through two transforms of
// the smooth length m, times the chirp again:
//     X[k] = w[k] * sum_t (x[t] w[t]) conj(w[k - t]),  w[j] = exp(-pi i j^2 / n),
// from 2kt = k^2 + t^2 - (k - t)^2. The inverse transform of the convolution
// is a forward transform of the conjugate, folded into the filter.
void run_bluestein(const Plan& plan, Complex* data, Complex* scratch) noexcept {
    const Plan& inner = *plan.inner;
    const size_t n = plan.n, m = inner.n;
    Complex* buf = scratch;
    Complex* work = scratch + m;
    for (size_t t = 0; t < n; ++t) buf[t] = mul(data[t], plan.chirp[t]);
    std::fill(buf + n, buf + m, Complex{0.0, 0.0});
    run_passes(inner, buf, work);
    for (size_t j = 0; j < m; ++j) buf[j] = mul(conj(buf[j]), plan.filter[j]);
    run_passes(inner, buf, work);
    for (size_t k = 0; k < n; ++k) data[k] = mul(plan.chirp[k], conj(buf[k]));
}

// ---------------------------------------------------------------- planning

// Radix 4 first, then one 2 moved to the front, then odd primes ascending.
std::vector<size_t> factorize(size_t n) {
    std::vector<size_t> f;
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

// Rough arithmetic per point of a pass of radix p, with its loads and stores;
// only used to choose between direct passes and Bluestein.
double pass_cost(size_t p) noexcept {
    switch (p) {
        case 2: return 7.0;
        case 4: return 10.5;
        case 3: return 12.0;
        case 5: return 17.0;
        default: {
            const double q = static_cast<double>(p - 1);
            return (2.0 * q * q + 11.0 * q) / static_cast<double>(p) + 2.0;
        }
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
    size_t l1 = 1;
    for (size_t p : factors) {
        const size_t ido = n / (l1 * p);
        plan.passes.push_back(Pass{p, l1, ido, plan.twiddles.size(), plan.roots.size()});
        for (size_t j = 1; j < p; ++j)
            for (size_t i = 0; i < ido; ++i) plan.twiddles.push_back(unit_root(i * j * l1, n));
        if (p % 2 == 1)
            for (size_t q = 0; q < p; ++q) plan.roots.push_back(unit_root(q, p));
        l1 *= p;
    }
}

std::shared_ptr<Plan> build_complex(size_t n) {
    auto plan = std::make_shared<Plan>();
    plan->n = n;
    const std::vector<size_t> factors = factorize(n);
    const size_t largest = factors.empty() ? 1 : *std::max_element(factors.begin(), factors.end());
    if (largest <= 5) {
        add_passes(*plan, factors);
        return plan;
    }
    const size_t m = convolution_length(2 * n - 1);
    const double bluestein_cost = 2.0 * direct_cost(m, factorize(m)) + 6.0 * static_cast<double>(m);
    if (largest <= kMaxDirectPrime && direct_cost(n, factors) <= bluestein_cost) {
        add_passes(*plan, factors);
        return plan;
    }
    plan->kind = Plan::Bluestein;
    plan->inner = complex_plan(m);
    plan->chirp.resize(n);
    uint64_t sq = 0;  // k^2 mod 2n, kept in range step by step
    for (size_t k = 0; k < n; ++k) {
        plan->chirp[k] = unit_root(sq, 2 * n);
        sq = (sq + 2 * k + 1) % (2 * n);
    }
    std::vector<Complex> b(m, Complex{0.0, 0.0}), work(m);
    b[0] = conj(plan->chirp[0]);
    for (size_t j = 1; j < n; ++j) b[j] = b[m - j] = conj(plan->chirp[j]);
    run_passes(*plan->inner, b.data(), work.data());
    const double scale = 1.0 / static_cast<double>(m);
    plan->filter.resize(m);
    for (size_t j = 0; j < m; ++j) plan->filter[j] = scaled(conj(b[j]), scale);
    return plan;
}

std::shared_ptr<Plan> build_real(size_t n) {
    auto plan = std::make_shared<Plan>();
    plan->kind = Plan::Real;
    plan->n = n;
    const size_t h = n / 2;
    plan->inner = complex_plan(h);
    plan->chirp.resize(h);
    for (size_t k = 0; k < h; ++k) plan->chirp[k] = unit_root(k, n);
    return plan;
}

// Plans live in one map behind one lock, held only to find or insert. A
// batch over series of many distinct lengths would otherwise keep every plan
// for ever, so past a memory budget an insertion first drops the plans that
// no caller holds; a dropped plan is rebuilt identically when next needed.
class Planner {
public:
    PlanRef get(Plan::Kind kind, size_t n) {
        const uint64_t key = (static_cast<uint64_t>(n) << 1) | (kind == Plan::Real ? 1u : 0u);
        {
            std::lock_guard<std::mutex> lock(mu_);
            auto it = plans_.find(key);
            if (it != plans_.end()) return it->second;
        }
        std::shared_ptr<Plan> built = kind == Plan::Real ? build_real(n) : build_complex(n);
        std::lock_guard<std::mutex> lock(mu_);
        auto it = plans_.find(key);
        if (it != plans_.end()) return it->second;  // another thread was first
        if (bytes_ + built->bytes() > kBudget) evict_unused();
        bytes_ += built->bytes();
        return plans_.emplace(key, std::move(built)).first->second;
    }

private:
    static constexpr size_t kBudget = size_t{256} << 20;

    void evict_unused() {
        for (auto it = plans_.begin(); it != plans_.end();) {
            if (it->second.use_count() == 1) {
                bytes_ -= it->second->bytes();
                it = plans_.erase(it);
            } else {
                ++it;
            }
        }
    }

    std::mutex mu_;
    std::unordered_map<uint64_t, PlanRef> plans_;
    size_t bytes_ = 0;
};

// Created on first use and never destroyed, so worker threads still running
// at process exit never see it torn down.
Planner& planner() {
    static Planner* p = new Planner;
    return *p;
}

}  // namespace

PlanRef complex_plan(size_t n) { return planner().get(Plan::Direct, n); }

PlanRef real_plan(size_t n) { return planner().get(Plan::Real, n); }

size_t length(const Plan& plan) noexcept { return plan.n; }

size_t scratch_size(const Plan& plan) noexcept {
    switch (plan.kind) {
        case Plan::Bluestein: return 2 * plan.inner->n;
        case Plan::Real: return scratch_size(*plan.inner);
        default: return plan.n;
    }
}

void forward(const Plan& plan, Complex* data, Complex* scratch) noexcept {
    if (plan.kind == Plan::Bluestein)
        run_bluestein(plan, data, scratch);
    else
        run_passes(plan, data, scratch);
}

// With Z the transform of z = even + i * odd samples, the transforms of the
// even and odd samples are A = (Z[k] + conj Z[h-k]) / 2 and
// B = (Z[k] - conj Z[h-k]) / 2i, and X[k] = A + W(n)^k B,
// X[h-k] = conj(A - W(n)^k B).
void forward_real(const Plan& plan, Complex* z, Complex* scratch) noexcept {
    const size_t h = plan.n / 2;
    forward(*plan.inner, z, scratch);
    const Complex z0 = z[0];
    z[0] = {z0.real() + z0.imag(), 0.0};
    z[h] = {z0.real() - z0.imag(), 0.0};
    for (size_t k = 1; k <= h / 2; ++k) {
        const Complex a = z[k], b = z[h - k];
        const Complex even{(a.real() + b.real()) * 0.5, (a.imag() - b.imag()) * 0.5};
        const Complex odd{(a.imag() + b.imag()) * 0.5, (b.real() - a.real()) * 0.5};
        const Complex wodd = mul(plan.chirp[k], odd);
        z[h - k] = conj(even - wodd);
        z[k] = even + wodd;
    }
}

// The even outputs r[2s] are the length-h transform of E[k] = y[k] + y[k+h],
// the odd ones of O[k] = (y[k] - y[k+h]) W(n)^k; both are real, so one
// complex transform of E + i O gives them interleaved. y[k+h] is the
// conjugate of y[h-k].
void forward_hermitian(const Plan& plan, Complex* y, Complex* scratch) noexcept {
    const size_t h = plan.n / 2;
    {
        const Complex a = y[0], b = y[h];
        const Complex e = a + conj(b), o = a - conj(b);
        y[0] = plus_i(e, o);
    }
    for (size_t k = 1; k <= h / 2; ++k) {
        const Complex a = y[k], b = y[h - k];
        const Complex e = a + conj(b);
        const Complex o = mul(a - conj(b), plan.chirp[k]);
        y[h - k] = plus_i(conj(e), conj(o));
        y[k] = plus_i(e, o);
    }
    forward(*plan.inner, y, scratch);
}

void fft_in_place(std::span<Complex> data, std::vector<Complex>& scratch) {
    if (data.empty()) return;
    const PlanRef plan = complex_plan(data.size());
    scratch.resize(scratch_size(*plan));
    forward(*plan, data.data(), scratch.data());
}

}  // namespace varlind::fft
