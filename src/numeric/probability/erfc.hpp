// The complementary error function by a Chebyshev expansion, for the
// normal distribution function of the unit-root p-value.
#pragma once

namespace varlind::special {

// erfc(z) by its 28-term Chebyshev expansion in 4 / (|z| + 2) - 2
// (relative error about 1e-16 for z >= 0; 2 - erfc(-z) below 0).
double erfc_chebyshev(double z);

}  // namespace varlind::special
