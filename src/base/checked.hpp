// Defined conversions from doubles to integers and overflow-free size
// arithmetic. A plain C++ cast of an out-of-range double is undefined
// behaviour, so every conversion of a caller's number goes through here.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace varlind {

// Truncation toward zero; values beyond the signed 64-bit range saturate to
// its bounds and NaN gives 0.
inline int64_t trunc_to_i64(double v) noexcept {
    if (std::isnan(v)) return 0;
    // 2^63 is exactly representable; anything at or above it saturates.
    if (v >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
    if (v < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(v);  // in range: truncates toward zero
}

// Truncation to an unsigned index with saturation: negative values and NaN
// give 0, values at or beyond 2^64 give the largest size.
inline size_t trunc_to_index(double v) noexcept {
    if (!(v > 0.0)) return 0;  // negative, zero or NaN
    if (v >= 18446744073709551616.0) return std::numeric_limits<size_t>::max();
    return static_cast<size_t>(v);
}

// A count read from a signed parameter: negative values act as 0.
inline uint64_t clamp_nonneg(int64_t v) noexcept {
    return v < 0 ? 0u : static_cast<uint64_t>(v);
}

// a * b, saturating at the largest uint64 instead of wrapping.
inline uint64_t mul_sat(uint64_t a, uint64_t b) noexcept {
    uint64_t r;
    if (__builtin_mul_overflow(a, b, &r)) return std::numeric_limits<uint64_t>::max();
    return r;
}

// a + b, saturating at the largest uint64 instead of wrapping.
inline uint64_t add_sat(uint64_t a, uint64_t b) noexcept {
    uint64_t r;
    if (__builtin_add_overflow(a, b, &r)) return std::numeric_limits<uint64_t>::max();
    return r;
}

}  // namespace varlind
