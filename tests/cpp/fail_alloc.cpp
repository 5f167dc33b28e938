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

template <typename Fn>
Fn next_definition(const char* symbol) {
    void* found = dlsym(RTLD_NEXT, symbol);
    if (found == nullptr) std::abort();  // no C++ runtime after this object: nothing to stand in for
    return reinterpret_cast<Fn>(found);
}

using NewFn = void* (*)(std::size_t);
using DeleteFn = void (*)(void*) noexcept;
using SizedDeleteFn = void (*)(void*, std::size_t) noexcept;

// Mangled names: operator new, new[], delete, delete[], and the sized deletes.
NewFn next_new() {
    static const NewFn fn = next_definition<NewFn>("_Znwm");
    return fn;
}
NewFn next_new_array() {
    static const NewFn fn = next_definition<NewFn>("_Znam");
    return fn;
}
DeleteFn next_delete() {
    static const DeleteFn fn = next_definition<DeleteFn>("_ZdlPv");
    return fn;
}
DeleteFn next_delete_array() {
    static const DeleteFn fn = next_definition<DeleteFn>("_ZdaPv");
    return fn;
}
SizedDeleteFn next_sized_delete() {
    static const SizedDeleteFn fn = next_definition<SizedDeleteFn>("_ZdlPvm");
    return fn;
}
SizedDeleteFn next_sized_delete_array() {
    static const SizedDeleteFn fn = next_definition<SizedDeleteFn>("_ZdaPvm");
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
    return next_new()(size);
}
void* operator new[](std::size_t size) {
    countdown();
    return next_new_array()(size);
}
void operator delete(void* p) noexcept { next_delete()(p); }
void operator delete[](void* p) noexcept { next_delete_array()(p); }
void operator delete(void* p, std::size_t size) noexcept { next_sized_delete()(p, size); }
void operator delete[](void* p, std::size_t size) noexcept { next_sized_delete_array()(p, size); }
