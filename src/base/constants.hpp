// Numeric constants shared across the module, defined once.
#pragma once

#include <limits>

namespace varlind {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

}  // namespace varlind
