// Fixed-capacity rings: the newest values of a stream, oldest overwritten first, and a running
// average over such a ring.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

namespace zel {
namespace utility {

/// Keeps the last `capacity` values added; index 0 is the oldest kept.
template <typename T>
class CircularBuffer {
   public:
    explicit CircularBuffer(std::size_t capacity) : capacity_(capacity) {
        values_.reserve(capacity_);
    }

    /// Adds a value; when full, the oldest is overwritten. A ring of capacity 0 keeps nothing.
    void add(T value) {
        if(capacity_ == 0) return;
        if(values_.size() < capacity_) {
            values_.push_back(std::move(value));
        } else {
            values_[head_] = std::move(value);
            head_ = (head_ + 1) % capacity_;
        }
    }
    std::size_t size() const {
        return values_.size();
    }
    std::size_t capacity() const {
        return capacity_;
    }
    bool empty() const {
        return values_.empty();
    }
    /// The i-th value in chronological order (0 oldest); i must be below size().
    T& operator[](std::size_t i) {
        return values_[(head_ + i) % values_.size()];
    }
    const T& operator[](std::size_t i) const {
        return values_[(head_ + i) % values_.size()];
    }
    const T& first() const {
        if(empty()) throw std::runtime_error("CircularBuffer is empty");
        return (*this)[0];
    }
    const T& last() const {
        if(empty()) throw std::runtime_error("CircularBuffer is empty");
        return (*this)[size() - 1];
    }
    /// Every value, oldest first.
    std::vector<T> getBuffer() const {
        std::vector<T> result;
        result.reserve(values_.size());
        for(std::size_t i = 0; i < values_.size(); ++i) result.push_back((*this)[i]);
        return result;
    }

   private:
    std::size_t capacity_;
    std::vector<T> values_;
    // Position of the oldest value once the ring is full.
    std::size_t head_ = 0;
};

/// The average of the last `capacity` signed values.
class WindowedAverageBuffer {
   public:
    explicit WindowedAverageBuffer(std::size_t capacity) : values_(capacity) {}

    void add(std::int64_t value) {
        values_.add(value);
    }
    std::size_t size() const {
        return values_.size();
    }
    /// Sum over count in signed integer arithmetic.
    std::int64_t getAverage() const {
        if(values_.empty()) throw std::runtime_error("WindowedAverageBuffer is empty");
        std::int64_t sum = 0;
        for(std::size_t i = 0; i < values_.size(); ++i) sum += values_[i];
        return sum / static_cast<std::int64_t>(values_.size());
    }

   private:
    CircularBuffer<std::int64_t> values_;
};

}  // namespace utility
}  // namespace zel
