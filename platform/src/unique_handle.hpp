#pragma once
// An owning wrapper of the library's private system handles (a descriptor, a HANDLE, a socket, ...).
// `Traits` says what the handle is and how it ends:
//   using type = ...;                  the system's handle
//   static type none() noexcept;       the value that holds nothing
//   static bool valid(type) noexcept;  whether a value holds something (every "invalid" form the system has)
//   static void close(type) noexcept;  ends a valid handle
// Not to be confused with platform::Fd (fd.hpp), which hands a handle across the library's interface
// without owning it.
#include <utility>

namespace platform::detail {

template <class Traits>
class UniqueHandle {
public:
    using native_type = typename Traits::type;

    UniqueHandle() noexcept = default;
    // Owns `h`; any invalid form of it is stored as none().
    explicit UniqueHandle(native_type h) noexcept : h_(Traits::valid(h) ? h : Traits::none()) {}
    UniqueHandle(UniqueHandle&& o) noexcept : h_(o.release()) {}
    UniqueHandle& operator=(UniqueHandle&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { reset(); }

    native_type get() const noexcept { return h_; }
    bool valid() const noexcept { return Traits::valid(h_); }
    // Gives the handle up without ending it.
    native_type release() noexcept { return std::exchange(h_, Traits::none()); }
    // Ends the handle held (if any) and owns `h` instead.
    void reset(native_type h = Traits::none()) noexcept {
        const native_type old = std::exchange(h_, Traits::valid(h) ? h : Traits::none());
        if (Traits::valid(old)) Traits::close(old);
    }

private:
    native_type h_ = Traits::none();
};

}  // namespace platform::detail
