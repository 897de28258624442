#include "calculators/calculators.hpp"
namespace varlind::calc {
std::span<const CalcEntry> langevin_calculators() { return {}; }
}
