#include "numeric/transforms/signal.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "base/constants.hpp"
#include "numeric/stats/stats.hpp"

namespace varlind::signal {

namespace {

// `real` is working memory for the demeaned values of an odd-length series.
void rfft_with(const fft::Plan* plan, std::span<const double> x, double sum,
               std::vector<Complex>& bins, std::vector<double>& real,
               std::vector<Complex>& scratch) {
    const size_t n = x.size(), h = n / 2;
    bins.resize(h + 1);
    bins[0] = {sum, 0.0};
    if (n == 1) return;
    double mean = sum / static_cast<double>(n);
    if (!std::isfinite(mean)) mean = 0.0;
    scratch.resize(fft::scratch_size(*plan));
    if (n % 2 == 0) {
        // Even samples in the real parts, odd ones in the imaginary parts:
        // a complex transform of half the length.
        for (size_t t = 0; t < h; ++t) bins[t] = {x[2 * t] - mean, x[2 * t + 1] - mean};
        fft::forward_real(*plan, bins.data(), scratch.data());
    } else {
        real.resize(n);
        for (size_t t = 0; t < n; ++t) real[t] = x[t] - mean;
        fft::forward_real_odd(*plan, real.data(), bins.data(), scratch.data());
    }
    bins[0] = {sum, 0.0};
}

// Segment length of the Welch density: min(n, kWelchSegment).
constexpr size_t kWelchSegment = 256;

// The periodic Hann window of length L into `w` (w = (1) for L = 1); returns
// the density scale 1 / sum of w[i]^2.
double hann_window(size_t L, std::vector<double>& w) {
    w.resize(L);
    if (L == 1) {
        w[0] = 1.0;
    } else {
        constexpr double kTwoPi = 6.283185307179586;
        for (size_t i = 0; i < L; ++i)
            w[i] = 0.5 - std::cos(static_cast<double>(i) * kTwoPi / static_cast<double>(L)) * 0.5;
    }
    double s2 = -0.0;
    for (double v : w) s2 += v * v;
    return 1.0 / s2;
}

}  // namespace

void rfft(std::span<const double> x, double sum, std::vector<Complex>& bins, Workspace& ws) {
    if (x.empty()) {
        bins.clear();
        return;
    }
    const fft::Plan* plan = x.size() >= 2 ? &ws.plans.real(x.size()) : nullptr;
    rfft_with(plan, x, sum, bins, ws.real, ws.scratch);
}

void lag_products(std::span<const double> x, double sum, std::vector<double>& products,
                  Workspace& ws) {
    const size_t n = x.size();
    products.resize(n);
    if (n == 0) return;
    const double mean = sum / static_cast<double>(n);
    const size_t W = std::bit_ceil(2 * n), h = W / 2;
    // The deviations, zero-padded to W, packed in pairs for the real
    // transform (W / 2 >= n, so the last pair may be half padding).
    std::vector<Complex>& buf = ws.buf;
    buf.resize(h + 1);
    const size_t pairs = n / 2;
    for (size_t t = 0; t < pairs; ++t) buf[t] = {x[2 * t] - mean, x[2 * t + 1] - mean};
    size_t t = pairs;
    if (n % 2 == 1) buf[t++] = {x[n - 1] - mean, 0.0};
    std::fill(buf.begin() + static_cast<std::ptrdiff_t>(t), buf.end(), Complex{0.0, 0.0});
    const fft::Plan& plan = ws.plans.real(W);
    ws.scratch.resize(fft::scratch_size(plan));
    fft::forward_real(plan, buf.data(), ws.scratch.data());
    // The power spectrum is real and even, so the transform back needs only
    // its first half; the forward transform of a real spectrum equals the
    // conjugated one.
    for (size_t k = 0; k <= h; ++k) {
        const double re = buf[k].real(), im = buf[k].imag();
        buf[k] = {re * re + im * im, 0.0};
    }
    fft::forward_hermitian(plan, buf.data(), ws.scratch.data());
    const double inv_w = 1.0 / static_cast<double>(W);
    for (size_t k = 0; k < n; ++k) {
        const double r = k % 2 == 0 ? buf[k / 2].real() : buf[k / 2].imag();
        products[k] = r * inv_w;
    }
}

void acovf_adjusted(std::span<const double> products, size_t nlag, std::vector<double>& acov) {
    const size_t n = products.size();
    if (n == 0) return;
    const size_t c = std::min(nlag, n - 1);
    for (size_t k = acov.size(); k <= c; ++k)
        acov.push_back(products[k] / static_cast<double>(n - k));
}

bool acf_adjusted(std::span<const double> acov, size_t nlag, std::vector<double>& out) {
    if (acov.empty() || acov[0] == 0.0 || !std::isfinite(acov[0])) return false;
    const size_t c = std::min(nlag, acov.size() - 1);
    out.resize(c + 1);
    for (size_t k = 0; k <= c; ++k) out[k] = acov[k] / acov[0];
    return true;
}

void pacf_ld(std::span<const double> acov, size_t nlags, std::vector<double>& out,
             std::vector<double>& phi, std::vector<double>& prev) {
    out.assign(nlags + 1, kNaN);
    out[0] = 1.0;
    if (acov.empty() || acov[0] == 0.0 || !std::isfinite(acov[0])) return;
    double e = acov[0];  // prediction-error variance; a NaN one does not stop
    phi.assign(nlags + 1, 0.0);
    prev.assign(nlags + 1, 0.0);
    for (size_t i = 1; i <= nlags; ++i) {
        const double r = i < acov.size() ? acov[i] : kNaN;
        // An error variance within 2^-40 of r[0] of zero is what rounding
        // leaves of a series the earlier lags predict exactly (a perfectly
        // periodic one): dividing by it only amplifies that rounding. A
        // negative one beyond that comes from an autocovariance that is not
        // positive definite, and the recursion goes on through it.
        if (!std::isfinite(r) || e == 0.0 || std::fabs(e) <= 0x1p-40 * acov[0]) break;
        double num = r;
        for (size_t j = 1; j < i; ++j) num = num - prev[j] * acov[i - j];
        phi[i] = num / e;
        for (size_t j = 1; j < i; ++j) phi[j] = prev[j] - prev[i - j] * phi[i];
        out[i] = phi[i];
        std::copy(phi.begin(), phi.begin() + static_cast<std::ptrdiff_t>(i + 1), prev.begin());
        if (i == nlags) break;
        e = e * (1.0 - phi[i] * phi[i]);
    }
}

void welch_psd(std::span<const double> x, std::vector<double>& out, Workspace& ws) {
    const size_t n = x.size();
    out.clear();
    if (n == 0) return;
    const size_t L = std::min(n, kWelchSegment);
    if (ws.window.size() != L) ws.window_scale = hann_window(L, ws.window);
    const std::vector<double>& w = ws.window;
    const double scale = ws.window_scale;
    const size_t noverlap = L / 2, step = L - noverlap;
    const size_t segments = (n - noverlap) / step;  // at least 1, as L <= n
    const size_t F = noverlap + 1;
    out.assign(F, 0.0);
    std::vector<double>& seg = ws.segment;
    seg.resize(L);
    const fft::Plan* plan = L >= 2 ? &ws.plans.real(L) : nullptr;
    for (size_t s = 0; s < segments; ++s) {
        const std::span<const double> raw = x.subspan(s * step, L);
        const double mean = stats::sum(raw) / static_cast<double>(L);
        for (size_t i = 0; i < L; ++i) seg[i] = (raw[i] - mean) * w[i];
        rfft_with(plan, seg, stats::sum(seg), ws.buf, ws.real, ws.scratch);  // F bins
        for (size_t k = 0; k < F; ++k) {
            const double re = ws.buf[k].real(), im = ws.buf[k].imag();
            out[k] = out[k] + (im * im + re * re) * scale;
        }
    }
    const double m = static_cast<double>(segments);
    for (double& p : out) p = p / m;
    // One-sided: every frequency but 0 and (for even L) Nyquist has a
    // negative twin whose power it absorbs.
    const size_t last = L % 2 == 1 ? F : F - 1;
    for (size_t k = 1; k < last; ++k) out[k] = 2.0 * out[k];
}

}  // namespace varlind::signal
