// Allocation failures on demand for the tests: this binary's operator new
// throws std::bad_alloc at the n-th allocation of a thread that asked for it.
#pragma once

namespace vantorel::test {

// Arms the calling thread (0 disarms); returns what was left of the
// previous countdown (0 once it fired, or if none was armed).
long fail_allocation_after(long n) noexcept;

}  // namespace vantorel::test
