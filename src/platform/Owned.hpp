#pragma once

// The one owner for a resource of a C library: a pointer released with the library's own function
// when the owner goes, on every path. `Owned<AVFrame, av_frame_free>` — the function is part of the
// type, so the owner is the size of a pointer. A release function that takes the address of the
// pointer (FFmpeg's `av_frame_free(AVFrame**)`) is called with it.
//
// What counts as a release: a call that ends our reference (free, unref, destroy, close, disconnect,
// detach). A call that hands our reference to the library (a buffer pushed into a GStreamer element,
// a reference a signal's caller takes over) is a transfer: the owner lets go with `release()` at that
// call. A call that empties an object for reuse (`av_packet_unref` on a packet we keep) is neither.
// Descriptors have their own owner, `FileDescriptor`.

#include <cstdlib>
#include <memory>
#include <type_traits>

namespace quendrift::platform {

template <auto Release>
struct Releaser {
    template <typename T>
    void operator()(T* object) const {
        if (!object) return;
        // Only where the pointer itself does not fit: a `void*` release would take the address too.
        // Asked of the call rather than of the function's type, which would drop the C library's
        // attributes (nonnull and the like) with a warning.
        if constexpr (!requires { Release(object); }) {
            Release(&object);
        } else {
            Release(object);
        }
    }
};

template <typename T, auto Release>
using Owned = std::unique_ptr<T, Releaser<Release>>;

// Takes ownership of `object` (which may be null).
template <auto Release, typename T>
Owned<T, Release> own(T* object) {
    return Owned<T, Release>(object);
}

// For a function that hands a new object out through a `T**` argument: `make(outParam(owner))`.
// The owner takes what was written there when the full expression ends. (Not through `...`: a
// variadic function gets the address of a plain pointer, adopted by an owner on the next line.)
template <typename Owner>
class OutParam {
public:
    explicit OutParam(Owner& owner) : owner_(owner) {}
    ~OutParam() { owner_.reset(written_); }
    OutParam(const OutParam&) = delete;
    OutParam& operator=(const OutParam&) = delete;
    operator typename Owner::pointer*() { return &written_; }

private:
    Owner& owner_;
    typename Owner::pointer written_ = nullptr;
};

template <typename Owner>
OutParam<Owner> outParam(Owner& owner) {
    return OutParam<Owner>(owner);
}

// Releases memory handed out with malloc (libxcb's replies and errors, strings some C libraries return).
inline void freeMalloced(void* memory) noexcept { std::free(memory); }

template <typename T>
using Malloced = Owned<T, freeMalloced>;

}  // namespace quendrift::platform
