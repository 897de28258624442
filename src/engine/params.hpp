// Parameter sets: the native form of one Python dict of calculator
// parameters, and the forgiving lookup conventions every calculator reads
// its keys through (a missing key or a value of another kind selects the
// default, it never fails).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace varlind {

// A list value. Immutable once converted, and shared: one Python list
// referenced by many parameter sets of a call is converted and stored once.
template <class T>
using SharedList = std::shared_ptr<const std::vector<T>>;

// Tagged value; the alternatives are in the order Int, Float, Bool, Str,
// IntList, FloatList, Null. A list alternative never holds a null pointer.
using PVal = std::variant<int64_t, double, bool, std::string, SharedList<int64_t>,
                          SharedList<double>, std::monostate>;

enum class PKind : uint8_t { Int = 0, Float, Bool, Str, IntList, FloatList, Null };

inline PKind kind_of(const PVal& v) noexcept { return static_cast<PKind>(v.index()); }

struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// One parameter set: key text (compared byte for byte) to value.
class Params {
public:
    using Map = std::unordered_map<std::string, PVal, KeyHash, std::equal_to<>>;

    // Inserts a value; returns false when the key was already present.
    bool insert(std::string key, PVal value) { return map_.emplace(std::move(key), std::move(value)).second; }

    // The stored value, or nullptr when the key is absent.
    const PVal* get(std::string_view key) const {
        auto it = map_.find(key);
        return it == map_.end() ? nullptr : &it->second;
    }

    // IntList -> each integer as a double (converted into `buf`, whose
    // capacity the caller reuses); FloatList -> the stored values, in place;
    // anything else (a single number included) or an absent key -> empty.
    std::span<const double> floats(std::string_view key, std::vector<double>& buf) const;

    size_t size() const noexcept { return map_.size(); }
    bool empty() const noexcept { return map_.empty(); }

private:
    Map map_;
};

// Int -> the value; Float -> truncated toward zero, saturating, NaN gives 0;
// anything else -> def.
int64_t int_param(const Params& p, std::string_view key, int64_t def);
// Int -> as double; Float -> the value; Bool -> 1.0 / 0.0; anything else -> def.
double float_param(const Params& p, std::string_view key, double def);
// Int -> value != 0; Bool -> the value; anything else -> def.
bool bool_param(const Params& p, std::string_view key, bool def);
// Str -> the text (a view into the set); anything else -> nothing.
std::optional<std::string_view> str_param(const Params& p, std::string_view key);

}  // namespace varlind
