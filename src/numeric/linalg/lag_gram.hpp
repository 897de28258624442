// Sums over lagged windows of one series, the Gram matrices of
// autoregressive designs, by sliding windows: O(n k) for all lags instead
// of O(n k^2) for the products of every pair of lag columns.
//
// The series v holds m + k values; the window of lag a is
// v[k - a .. k - a + m - 1], so lag 0 is the response. D(a, b) =
// sum_{i < m} v[k + i - a] v[k + i - b]. From the first row D(0, l) each
// product D(a + 1, b + 1) follows from D(a, b) by moving both windows one
// step back: add the pair entering at the front, drop the pair leaving at
// the back. The caller forms the first row, and with it the summation
// order of the O(n) sums.
#pragma once

#include <cstddef>

namespace varlind::regression {

// Every D(a, b) with 1 <= a <= b <= k, from first[l] = D(0, l),
// l = 0 .. k: put(a, b, value), diagonal by diagonal.
template <class Put>
void slide_lag_products(const double* v, size_t k, size_t m, const double* first, Put put) {
    const size_t n = m + k;
    for (size_t gap = 0; gap <= k; ++gap) {
        double prod = first[gap];
        for (size_t a = 0; a + gap < k; ++a) {
            prod = prod + v[k - 1 - a] * v[k - 1 - a - gap] - v[n - 1 - a] * v[n - 1 - a - gap];
            put(a + 1, a + 1 + gap, prod);
        }
    }
}

// The sums of the windows of lags 1 .. k from that of lag 0: put(j, sum).
template <class Put>
void slide_lag_sums(const double* v, size_t k, size_t m, double first, Put put) {
    const size_t n = m + k;
    double sum = first;
    for (size_t j = 1; j <= k; ++j) {
        sum = sum + v[k - j] - v[n - j];
        put(j, sum);
    }
}

}  // namespace varlind::regression
