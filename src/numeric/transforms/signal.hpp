// Spectral kernels over a read-only series: the real spectrum, the adjusted
// autocovariance and autocorrelation, the Levinson-Durbin partial
// autocorrelation and the Welch power spectral density. Results go into
// caller-owned vectors, and the transforms' working memory is the caller's
// too (a `Workspace`), so a caller that keeps them allocates nothing after
// warm-up.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "numeric/transforms/fft.hpp"

namespace varlind::signal {

using fft::Complex;

// Working memory of the kernels below, with the plans of the lengths last
// transformed and the Welch window of the last segment length (it depends
// on that length only).
struct Workspace {
    std::vector<Complex> buf, scratch;
    std::vector<double> real, segment, window;
    double window_scale = 0.0;
    fft::PlanCache plans;
};

// Bins 0 .. n/2 of the transform of x (none for n = 0); `sum` is the
// compensated sum of x (`stats::sum`). Bins from 1 up are those of x minus
// its mean (of the raw values when the mean is not finite); bin 0 is
// (sum, 0), the sum of the series' own values.
void rfft(std::span<const double> x, double sum, std::vector<Complex>& bins, Workspace& ws);

// The lag products of the deviations d from mean = sum / n, scaled by 1 / W,
//     products[k] = (1 / W) sum over t < n - k of d[t] d[t + k],
// for every lag k < n, through a transform of the zero-padded deviations
// over the power of two W >= 2n; none for n = 0.
void lag_products(std::span<const double> x, double sum, std::vector<double>& products,
                  Workspace& ws);

// The autocovariances with the adjusted denominator n - k, acov[k] =
// products[k] / (n - k), for lags 0 .. min(nlag, n - 1), n the length of
// `products`: `acov` is extended from its current length to that many
// values (a caller keeps the vector to extend it when a larger lag is asked
// for). An empty series gives no values: every lag of it reads as NaN.
void acovf_adjusted(std::span<const double> products, size_t nlag, std::vector<double>& acov);

// The autocorrelations acov[k] / acov[0] for lags 0 .. min(nlag, len - 1)
// of autocovariances `acov`; false (and `out` untouched) when acov is empty
// or its lag 0 is zero or not finite, in which case every lag 0 .. nlag
// reads as NaN.
bool acf_adjusted(std::span<const double> acov, size_t nlag, std::vector<double>& out);

// Partial autocorrelations for lags 0 .. nlags by the Levinson-Durbin
// recursion on the autocovariances `acov` (lag 0 first): out[0] = 1 and NaN
// from the lag where the recursion stops (a non-finite autocovariance, a
// vanishing prediction error, or a lag beyond `acov`); all lags but 0 NaN
// when acov[0] is zero or not finite. `phi` and `prev` are working memory.
void pacf_ld(std::span<const double> acov, size_t nlags, std::vector<double>& out,
             std::vector<double>& phi, std::vector<double>& prev);

// One-sided Welch power spectral density of x (sampling frequency 1) with a
// periodic Hann window of L = min(n, 256) points: segments of L overlapping
// by L / 2, each demeaned and windowed, their squared spectra averaged;
// floor(L / 2) + 1 values, none for n = 0.
void welch_psd(std::span<const double> x, std::vector<double>& out, Workspace& ws);

}  // namespace varlind::signal
