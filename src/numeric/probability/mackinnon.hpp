// MacKinnon's approximate p-value of the Dickey-Fuller t statistic for one
// variable with a constant: the normal distribution function of a
// polynomial in the statistic (one polynomial for small p-values, one for
// large ones).
#pragma once

namespace varlind::special {

// NaN for a NaN statistic; 1 above 2.74 and 0 below -18.83.
double mackinnon_pvalue(double teststat);

}  // namespace varlind::special
