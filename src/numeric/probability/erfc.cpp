/*
 * Evaluates erfc from a Chebyshev sum in y = 4u - 2 with u = 2 / (|z| + 2). Clenshaw's recurrence
 * builds d and dd from the highest coefficient down, and the exponent combines them with -z^2.
 * Negative z uses 2 - erfc(|z|).
 */
#include "numeric/probability/erfc.hpp"

#include <cmath>

namespace varlind::special {
namespace {

constexpr double kErfcCoefficients[28] = {
    -1.3026537197817094,   0.6419697923564902,     0.019476473204185836,
    -0.00956151478680863,  -0.000946595344482036,  0.000366839497852761,
    4.2523324806907e-05,   -2.0278578112534e-05,   -1.624290004647e-06,
    1.30365583558e-06,     1.5626441722e-08,       -8.5238095915e-08,
    6.529054439e-09,       5.059343495e-09,        -9.91364156e-10,
    -2.27365122e-10,       9.6467911e-11,          2.394038e-12,
    -6.886027e-12,         8.94487e-13,            3.13092e-13,
    -1.12708e-13,          3.81e-16,               7.106e-15,
    -1.523e-15,            -9.4e-17,               1.21e-16,
    -2.8e-17,
};


}  // namespace

double erfc_chebyshev(double z) {
    // u lies in (0, 1] for finite z, so y lies in (-2, 2]; z = 0 gives u = 1 and y = 2.
    const double u = 2.0 / (std::fabs(z) + 2.0);
    const double y = 4.0 * u - 2.0;
    double d = 0.0, dd = 0.0;
    // Coefficient 0 enters separately, halved, in the final exponent.
    for (int j = 27; j >= 1; --j) {
        const double t = d;
        d = (y * d - dd) + kErfcCoefficients[j];
        dd = t;
    }
    const double e = u * std::exp(((y * d + kErfcCoefficients[0]) * 0.5 - z * z) - dd);
    return z >= 0.0 ? e : 2.0 - e;
}

}  // namespace varlind::special
