// Appends to a NULL-terminated pointer array that is held elsewhere (a
// record's field, a working list), keeping room that doubles when full, so
// that building an array of n entries costs O(n) instead of the O(n^2) of
// the public appenders, which count the entries and resize the block to its
// exact size at every append. The array is a valid pointer array, owned where
// it is held, at every point; fit() gives it the exact size that pointer
// arrays have once it is complete.
#pragma once

#include <cstddef>
#include <cstdlib>

namespace sorvel {

template <typename Entry> class ArrayAppender {
public:
    // Appends to array, which may already hold entries in a block of exactly
    // their number and the terminator.
    explicit ArrayAppender(Entry **&array) noexcept : array_(array) {
        if (!array_)
            return;
        while (array_[size_])
            ++size_;
        capacity_ = size_ + 1;
    }
    ArrayAppender(const ArrayAppender &) = delete;
    ArrayAppender &operator=(const ArrayAppender &) = delete;

    // Appends entry and returns the array, which may have moved; NULL when
    // the block cannot grow, the array then left as it was.
    Entry **append(Entry *entry) noexcept {
        if (size_ + 1 == capacity_ || !array_) {
            const std::size_t capacity = capacity_ < 4 ? 8 : 2 * capacity_;
            auto **grown = static_cast<Entry **>(realloc(array_, capacity * sizeof(Entry *)));
            if (!grown)
                return nullptr;
            array_ = grown;
            capacity_ = capacity;
        }
        array_[size_++] = entry;
        array_[size_] = nullptr;
        return array_;
    }

    std::size_t size() const noexcept { return size_; }

    // Cuts the block to its entries and the terminator. Where the allocator
    // cannot, the larger block stays: it is a valid pointer array too.
    void fit() noexcept {
        if (!array_ || capacity_ == size_ + 1)
            return;
        if (auto **fitted = static_cast<Entry **>(realloc(array_, (size_ + 1) * sizeof(Entry *)))) {
            array_ = fitted;
            capacity_ = size_ + 1;
        }
    }

private:
    Entry **&array_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

} // namespace sorvel
