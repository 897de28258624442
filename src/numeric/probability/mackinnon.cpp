/*
 * Maps a Dickey-Fuller t statistic to a p-value. Outside [-18.83, 2.74] the result saturates;
 * inside, a polynomial chosen by t <= -1.61 is passed through the normal distribution function.
 */
#include "numeric/probability/mackinnon.hpp"

#include <cmath>

#include "base/constants.hpp"
#include "numeric/probability/erfc.hpp"

namespace varlind::special {

double mackinnon_pvalue(double teststat) {
    const double t = teststat;
    if (std::isnan(t)) return kNaN;
    if (t > 2.74) return 1.0;
    if (t < -18.83) return 0.0;
    const double p = t <= -1.61 ? (0.038269 * t + 1.4412) * t + 2.1659
                                : ((-0.010368 * t - 0.12745) * t + 0.93202) * t + 1.7339;
    // 0.5 erfc(-p / sqrt 2) is the normal distribution function at p.
    return 0.5 * erfc_chebyshev(p / -1.4142135623730951);
}

}  // namespace varlind::special
