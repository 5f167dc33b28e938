// Kept in a file of its own: the replacement operators must not be inlined
// next to code that compilers would then check against malloc and free.
#include "fail_alloc.h"

#include <cstdlib>
#include <new>

namespace {

thread_local long t_countdown = 0;

void* allocate(std::size_t size) {
    if (t_countdown > 0 && --t_countdown == 0) throw std::bad_alloc();
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

}  // namespace

namespace vantorel::test {

long fail_allocation_after(long n) noexcept {
    const long left = t_countdown;
    t_countdown = n < 0 ? 0 : n;
    return left;
}

}  // namespace vantorel::test

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
