// Open-addressing hash table from keys of one or two 64-bit words to
// nonzero 32-bit values, laid out in vectors the caller owns (a batch
// worker's scratch), so that a table per series allocates nothing once the
// vectors have grown. Linear probing; a value of 0 marks an empty slot.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace varlind {

template <size_t kWords>
class FlatTable {
public:
    using Key = std::array<uint64_t, kWords>;

    // Room for max_entries keys at a load of at most one half.
    FlatTable(std::vector<uint64_t>& keys, std::vector<uint32_t>& values, size_t max_entries)
        : keys_(keys), values_(values) {
        size_t cap = 16;
        int bits = 4;
        while (cap / 2 < max_entries) {
            cap <<= 1;
            ++bits;
        }
        shift_ = 64 - bits;
        mask_ = cap - 1;
        values_.assign(cap, 0);
        keys_.resize(cap * kWords);
    }

    // The slot holding key, or the empty slot where it belongs.
    size_t slot(const Key& key) const {
        size_t i = hash(key);
        while (values_[i] != 0 && !holds(i, key)) i = (i + 1) & mask_;
        return i;
    }
    bool occupied(size_t i) const { return values_[i] != 0; }
    uint32_t& value(size_t i) { return values_[i]; }
    uint32_t value(size_t i) const { return values_[i]; }
    // Stores key in an empty slot with a nonzero value.
    void insert(size_t i, const Key& key, uint32_t v) {
        for (size_t w = 0; w < kWords; ++w) keys_[i * kWords + w] = key[w];
        values_[i] = v;
    }

private:
    size_t hash(const Key& key) const {
        uint64_t h = key[0] * 0x9E3779B97F4A7C15ull;
        for (size_t w = 1; w < kWords; ++w) h = (h ^ (h >> 29) ^ key[w]) * 0xBF58476D1CE4E5B9ull;
        return static_cast<size_t>(h >> shift_);
    }
    bool holds(size_t i, const Key& key) const {
        for (size_t w = 0; w < kWords; ++w)
            if (keys_[i * kWords + w] != key[w]) return false;
        return true;
    }

    std::vector<uint64_t>& keys_;
    std::vector<uint32_t>& values_;
    int shift_;
    size_t mask_;
};

}  // namespace varlind
