// The owning pointer-to-implementation holder of public classes: deep-copies with its owner.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace zel {

/// Owns one implementation object. Copying the holder copies the object (so a class holding a
/// Pimpl keeps value semantics); moving transfers it. The implementation type may be incomplete
/// where the holder is declared: copy and delete go through functions captured at construction.
template <typename T>
class Pimpl {
   public:
    Pimpl() = default;

    /// Copies the implementation; an implementation that cannot be copied makes the copy empty.
    Pimpl(const Pimpl& other)
        : ptr_(other.ptr_ && other.copy_ ? other.copy_(*other.ptr_) : nullptr, other.ptr_.get_deleter()), copy_(other.copy_) {}
    Pimpl(Pimpl&&) noexcept = default;
    Pimpl& operator=(const Pimpl& other) {
        if(this != &other) Pimpl(other).swap(*this);
        return *this;
    }
    Pimpl& operator=(Pimpl&&) noexcept = default;

    template <typename... Args>
    static Pimpl make(Args&&... args) {
        Pimpl p;
        p.ptr_ = Holder(new T(std::forward<Args>(args)...), &destroy);
        if constexpr(std::is_copy_constructible_v<T>) p.copy_ = &clone;
        return p;
    }

    T* get() const noexcept {
        return ptr_.get();
    }
    T& operator*() const noexcept {
        return *ptr_;
    }
    T* operator->() const noexcept {
        return ptr_.get();
    }
    explicit operator bool() const noexcept {
        return static_cast<bool>(ptr_);
    }
    void swap(Pimpl& other) noexcept {
        ptr_.swap(other.ptr_);
        std::swap(copy_, other.copy_);
    }

   private:
    using Deleter = void (*)(T*);
    using Copier = T* (*)(const T&);
    using Holder = std::unique_ptr<T, Deleter>;

    static void destroy(T* p) noexcept {
        delete p;
    }
    static T* clone(const T& t) {
        return new T(t);
    }

    Holder ptr_{nullptr, &destroy};
    Copier copy_ = nullptr;
};

/// Makes a copyable implementation holder: `impl_(makePimpl<Impl>(args...))`.
template <typename T, typename... Args>
Pimpl<T> makePimpl(Args&&... args) {
    return Pimpl<T>::make(std::forward<Args>(args)...);
}

/// A move-only owner for implementations that hold threads, locks or descriptors.
template <typename T>
using UniquePimpl = std::unique_ptr<T>;

}  // namespace zel
