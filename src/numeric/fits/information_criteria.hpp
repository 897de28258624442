// Information criteria of a Gaussian linear fit, by which the unit-root
// test chooses its number of lags.
#pragma once

#include <cmath>
#include <cstdint>

#include "base/constants.hpp"

namespace varlind::fits {

enum class Criterion : uint8_t { Aic, Bic };

// ln(2 pi).
inline constexpr double kLn2Pi = 1.8378770664093453;

// AIC or BIC of a fit with residual sum of squares ssr over nobs
// observations and `rank` free coefficients: -2 ln L = (ln(ssr / nobs) +
// ln 2 pi + 1) nobs, plus 2 rank or rank ln(nobs). A fit with ssr <= 0
// explains everything: -infinity.
inline double information_criterion(Criterion which, double ssr, double nobs, double rank) {
    if (ssr <= 0.0) return -kInf;
    double a = ((std::log(ssr / nobs) + kLn2Pi) + 1.0) * (nobs * 0.5);
    a = a + a;
    return which == Criterion::Aic ? (rank + rank) + a : rank * std::log(nobs) + a;
}

}  // namespace varlind::fits
