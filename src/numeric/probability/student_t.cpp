/*
 * Computes the two-sided Student-t tail as the regularised incomplete beta I_x(df/2, 1/2) at x =
 * df / (t^2 + df). ln_gamma gives the log of the prefactor, and betacf gives the modified-Lentz
 * continued fraction. The fraction is taken directly for small x, and otherwise through I_x(a, b)
 * = 1 - I_{1-x}(b, a), where it converges faster.
 */
#include "numeric/probability/student_t.hpp"

#include <array>
#include <cmath>

#include "base/constants.hpp"

namespace varlind::student_t {
namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kHalfLnTwoPi = 0.9189385332046727;
// -ln Gamma(1/2), as ln_gamma(0.5) evaluates it.
constexpr double kMinusLnGammaHalf = -0.5723649429246995;

constexpr std::array<double, 9> kLanczos = {
    0.9999999999998099,    676.5203681218851,      -1259.1392167224028,
    771.3234287776531,     -176.6150291621406,     12.507343278686905,
    -0.13857109526572012,  9.984369578019572e-06,  1.5056327351493116e-07,
};

constexpr double kFpMin = 1e-300;
constexpr int kMaxRounds = 300;
constexpr double kTolerance = 3e-16;

// Keeps Lentz denominators away from zero: magnitudes below 1e-300 become +1e-300, losing their
// sign.
double floor_tiny(double v) { return std::fabs(v) < kFpMin ? kFpMin : v; }

}  // namespace

double ln_gamma(double x) {
    // Reflection: ln Gamma(x) = ln(pi / sin(pi x)) - ln Gamma(1 - x).
    if (x < 0.5) return std::log(kPi / std::sin(kPi * x)) - ln_gamma(1.0 - x);
    const double z = x - 1.0;
    double a = kLanczos[0];
    for (int k = 1; k < 9; ++k) a += kLanczos[k] / (z + static_cast<double>(k));
    const double t = z + 7.5;
    return ((std::log(t) * (z + 0.5) + kHalfLnTwoPi) - t) + std::log(a);
}

double betacf(double a, double b, double x) {
    const double qab = a + b, qap = a + 1.0, qam = a - 1.0;
    double c = 1.0;
    double d = 1.0 / floor_tiny(1.0 - qab * x / qap);
    double h = d;
    for (int round = 1; round <= kMaxRounds; ++round) {
        const double m = static_cast<double>(round);
        const double m2 = 2.0 * m;
        double aa = (b - m) * m * x / ((qam + m2) * (a + m2));
        d = floor_tiny(1.0 + aa * d);
        c = floor_tiny(1.0 + aa / c);
        d = 1.0 / d;
        h = h * (d * c);
        aa = ((m + qab) * (-(a + m))) * x / ((m2 + qap) * (a + m2));
        d = floor_tiny(1.0 + aa * d);
        c = floor_tiny(1.0 + aa / c);
        d = 1.0 / d;
        const double del = d * c;
        h = h * del;
        // Stops once a full step changes h by a relative amount below 3e-16.
        if (std::fabs(del - 1.0) < kTolerance) break;
    }
    return h;
}

double t_two_sided_pvalue(double t, double df) {
    if (df <= 0.0) return kNaN;
    if (std::isnan(t)) return kNaN;
    if (std::isinf(t)) return 0.0;
    // t = 0 gives xb = 1, so i_x = 1 and the p-value is 1.
    const double xb = df / (t * t + df);
    double i_x;
    if (xb <= 0.0) {
        i_x = 0.0;
    } else if (xb >= 1.0) {
        i_x = 1.0;
    } else {
        const double a = df * 0.5;
        // B(a, 1/2) = Gamma(a) Gamma(1/2) / Gamma(a + 1/2), so this is the log of x^a (1 -
        // x)^(1/2) / B(a, 1/2) before the division by a.
        double l = ((ln_gamma(a + 0.5) - ln_gamma(a)) + kMinusLnGammaHalf) + std::log(xb) * a;
        l = l + std::log(1.0 - xb) * 0.5;
        const double front = std::exp(l);
        // The switch point (a + 1) / (a + b + 2) with b = 1/2.
        if (xb < (a + 1.0) / ((a + 0.5) + 2.0)) {
            i_x = front * betacf(a, 0.5, xb) / a;
        } else {
            // Also taken when the comparison is unordered.
            const double cf = betacf(0.5, a, 1.0 - xb);
            // The swapped fraction's prefactor divides by b = 1/2 instead of a, hence front * cf
            // taken twice.
            i_x = 1.0 - (front * cf + front * cf);
        }
    }
    // The one-sided tail, doubled.
    return 2.0 * (i_x * 0.5);
}

}  // namespace varlind::student_t
