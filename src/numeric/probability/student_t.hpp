// The special functions behind the Student-t p-value of a regression slope:
// ln Gamma (Lanczos), the continued fraction of the incomplete beta function
// (modified Lentz) and the two-sided t tail built from them. Pure, no
// allocation; out-of-domain input gives NaN or a saturated value.
#pragma once

namespace varlind::student_t {

// ln Gamma(x): Lanczos with g = 7 and nine coefficients for x >= 0.5, the
// reflection formula below (which is NaN wherever sin(pi x) < 0).
double ln_gamma(double x);

// Continued fraction of the regularised incomplete beta function: times
// x^a (1 - x)^b / (a B(a, b)) it gives I_x(a, b). At most 300 rounds; a
// fraction that has not converged by then is returned as it stands.
double betacf(double a, double b, double x);

// P(|T| > |t|) for Student's t with df degrees of freedom; NaN for df <= 0
// or a NaN t, 0 for an infinite t.
double t_two_sided_pvalue(double t, double df);

}  // namespace varlind::student_t
