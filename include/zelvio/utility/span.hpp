// A non-owning view of contiguous elements (C++17 has no std::span).
#pragma once

#include <array>
#include <cstddef>
#include <iterator>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace zel {

template <typename T>
class span {
   public:
    using element_type = T;
    using value_type = std::remove_cv_t<T>;
    using size_type = std::size_t;
    using pointer = T*;
    using reference = T&;
    using iterator = T*;
    using reverse_iterator = std::reverse_iterator<iterator>;

    constexpr span() noexcept = default;
    constexpr span(T* data, std::size_t size) noexcept : data_(data), size_(size) {}
    constexpr span(T* first, T* last) noexcept : data_(first), size_(static_cast<std::size_t>(last - first)) {}
    template <std::size_t N>
    constexpr span(T (&array)[N]) noexcept : data_(array), size_(N) {}
    template <typename U, std::size_t N, typename = std::enable_if_t<std::is_convertible_v<U (*)[], T (*)[]>>>
    constexpr span(std::array<U, N>& array) noexcept : data_(array.data()), size_(N) {}
    template <typename U, std::size_t N, typename = std::enable_if_t<std::is_convertible_v<const U (*)[], T (*)[]>>>
    constexpr span(const std::array<U, N>& array) noexcept : data_(array.data()), size_(N) {}
    template <typename U, typename A, typename = std::enable_if_t<std::is_convertible_v<U (*)[], T (*)[]>>>
    span(std::vector<U, A>& vector) noexcept : data_(vector.data()), size_(vector.size()) {}
    template <typename U, typename A, typename = std::enable_if_t<std::is_convertible_v<const U (*)[], T (*)[]>>>
    span(const std::vector<U, A>& vector) noexcept : data_(vector.data()), size_(vector.size()) {}
    template <typename U, typename = std::enable_if_t<std::is_convertible_v<U (*)[], T (*)[]>>>
    constexpr span(const span<U>& other) noexcept : data_(other.data()), size_(other.size()) {}

    constexpr T* data() const noexcept {
        return data_;
    }
    constexpr std::size_t size() const noexcept {
        return size_;
    }
    constexpr std::size_t size_bytes() const noexcept {
        return size_ * sizeof(T);
    }
    constexpr bool empty() const noexcept {
        return size_ == 0;
    }
    constexpr T& operator[](std::size_t i) const {
        return data_[i];
    }
    constexpr T& front() const {
        return data_[0];
    }
    constexpr T& back() const {
        return data_[size_ - 1];
    }
    constexpr iterator begin() const noexcept {
        return data_;
    }
    constexpr iterator end() const noexcept {
        return data_ + size_;
    }
    constexpr reverse_iterator rbegin() const noexcept {
        return reverse_iterator(end());
    }
    constexpr reverse_iterator rend() const noexcept {
        return reverse_iterator(begin());
    }

    /// Elements [offset, offset + count); throws std::out_of_range when that leaves the view.
    span subspan(std::size_t offset, std::size_t count) const {
        if(offset > size_ || count > size_ - offset) throw std::out_of_range("span::subspan out of range");
        return span(data_ + offset, count);
    }
    span subspan(std::size_t offset) const {
        if(offset > size_) throw std::out_of_range("span::subspan out of range");
        return span(data_ + offset, size_ - offset);
    }
    span first(std::size_t count) const {
        return subspan(0, count);
    }
    span last(std::size_t count) const {
        if(count > size_) throw std::out_of_range("span::last out of range");
        return span(data_ + size_ - count, count);
    }

   private:
    T* data_ = nullptr;
    std::size_t size_ = 0;
};

template <typename T, typename A>
span(std::vector<T, A>&) -> span<T>;
template <typename T, typename A>
span(const std::vector<T, A>&) -> span<const T>;
template <typename T, std::size_t N>
span(std::array<T, N>&) -> span<T>;
template <typename T, std::size_t N>
span(const std::array<T, N>&) -> span<const T>;

}  // namespace zel
