// Kept in a file of its own: the replacement operators must not be inlined
// next to code that compilers would then check against malloc and free.
//
// Allocations that do not fail go to the operators this file replaces (the
// next definition in lookup order: libstdc++'s, or a sanitizer runtime's),
// not to malloc. Memory made here may be freed by code that binds to those
// operators instead (libstdc++'s own out-of-line members), and the reverse;
// a sanitizer that tracks which function made a block would take either
// crossing for a mismatched delete.
#include "fail_alloc.h"

#include <dlfcn.h>

#include <cstdlib>
#include <new>

namespace {

thread_local long t_countdown = 0;

using NewFn = void* (*)(std::size_t);
using DeleteFn = void (*)(void*) noexcept;
using SizedDeleteFn = void (*)(void*, std::size_t) noexcept;

// Mangled names: operator new, new[], delete, delete[], and the sized deletes.
constexpr char kNew[] = "_Znwm";
constexpr char kNewArray[] = "_Znam";
constexpr char kDelete[] = "_ZdlPv";
constexpr char kDeleteArray[] = "_ZdaPv";
constexpr char kSizedDelete[] = "_ZdlPvm";
constexpr char kSizedDeleteArray[] = "_ZdaPvm";

// Looked up on first use, not at load: other objects' static constructors
// allocate before this file's statics would be set.
template <typename Fn, const char* Symbol>
Fn next_definition() {
    static const Fn fn = [] {
        void* found = dlsym(RTLD_NEXT, Symbol);
        if (found == nullptr) std::abort();  // no C++ runtime after this object: nothing to stand in for
        return reinterpret_cast<Fn>(found);
    }();
    return fn;
}

void countdown() {
    if (t_countdown > 0 && --t_countdown == 0) throw std::bad_alloc();
}

}  // namespace

namespace vantorel::test {

long fail_allocation_after(long n) noexcept {
    const long left = t_countdown;
    t_countdown = n < 0 ? 0 : n;
    return left;
}

}  // namespace vantorel::test

void* operator new(std::size_t size) {
    countdown();
    return next_definition<NewFn, kNew>()(size);
}
void* operator new[](std::size_t size) {
    countdown();
    return next_definition<NewFn, kNewArray>()(size);
}
void operator delete(void* p) noexcept { next_definition<DeleteFn, kDelete>()(p); }
void operator delete[](void* p) noexcept { next_definition<DeleteFn, kDeleteArray>()(p); }
void operator delete(void* p, std::size_t size) noexcept { next_definition<SizedDeleteFn, kSizedDelete>()(p, size); }
void operator delete[](void* p, std::size_t size) noexcept {
    next_definition<SizedDeleteFn, kSizedDeleteArray>()(p, size);
}
