/*
 * Implements the typed lookups declared in the header. Each fetches the entry through Params::get
 * and converts only the alternatives it accepts; an absent key or any other kind yields the
 * caller's default, an empty optional, or an empty span.
 */
#include "engine/params.hpp"

#include "base/checked.hpp"

namespace varlind {

int64_t int_param(const Params& p, std::string_view key, int64_t def) {
    const PVal* v = p.get(key);
    if (!v) return def;
    if (auto* i = std::get_if<int64_t>(v)) return *i;
    // Bool is not accepted here, unlike in float_param, so a Bool value returns def.
    if (auto* f = std::get_if<double>(v)) return trunc_to_i64(*f);
    return def;
}

double float_param(const Params& p, std::string_view key, double def) {
    const PVal* v = p.get(key);
    if (!v) return def;
    if (auto* i = std::get_if<int64_t>(v)) return static_cast<double>(*i);
    if (auto* f = std::get_if<double>(v)) return *f;
    if (auto* b = std::get_if<bool>(v)) return *b ? 1.0 : 0.0;
    return def;
}

bool bool_param(const Params& p, std::string_view key, bool def) {
    const PVal* v = p.get(key);
    if (!v) return def;
    // A Float value is not accepted, so 0.5 returns def rather than true.
    if (auto* i = std::get_if<int64_t>(v)) return *i != 0;
    if (auto* b = std::get_if<bool>(v)) return *b;
    return def;
}

std::optional<std::string_view> str_param(const Params& p, std::string_view key) {
    const PVal* v = p.get(key);
    if (!v) return std::nullopt;
    // The view points into the stored string, so it is valid only as long as this Params entry
    // lives.
    if (auto* s = std::get_if<std::string>(v)) return std::string_view(*s);
    return std::nullopt;
}

std::span<const double> Params::floats(std::string_view key, std::vector<double>& buf) const {
    const PVal* v = get(key);
    if (!v) return {};
    // Returns the shared list's own storage; buf is left untouched.
    if (auto* fl = std::get_if<SharedList<double>>(v)) return **fl;
    if (auto* ints = std::get_if<SharedList<int64_t>>(v)) {
        const std::vector<int64_t>& src = **ints;
        // The returned span aliases buf, so refilling the same buf on a later call invalidates it.
        buf.resize(src.size());
        for (size_t i = 0; i < src.size(); ++i) buf[i] = static_cast<double>(src[i]);
        return buf;
    }
    return {};
}

}  // namespace varlind
