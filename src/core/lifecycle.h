// The process's life as the library sees it, decided in one place: whether
// it still takes new work (no longer once the interpreter has begun to
// exit), and which side of a fork() this is.
//
// Objects that own threads, ODBC handles or process-wide state remember the
// generation they were made in. In the child of a fork() their threads do
// not exist and their handles share sockets with the parent, so an object of
// an earlier generation neither acts nor releases anything: it leaks.
#pragma once

#include <chrono>
#include <cstdint>

namespace vantorel::lifecycle {

// False once close() has run: no new ODBC work starts after that, and
// nothing outside a Python thread takes the interpreter lock any more.
bool accepting() noexcept;
// The process has begun to exit. Idempotent; called from the interpreter's
// exit hook, installed at import.
void close() noexcept;

// A piece of blocking (ODBC) work in progress, counted while it lives: at
// exit the driver libraries are torn down, so the exit hook gives running
// calls a moment to end first.
class Work {
public:
    Work() noexcept;
    ~Work();
    Work(const Work&) = delete;
    Work& operator=(const Work&) = delete;
};
// Waits until no Work is alive, at most `limit`; false when some still runs.
bool wait_for_work(std::chrono::milliseconds limit) noexcept;
// How long exit and fork() wait for running calls: long enough for a fetch,
// a login or a disconnect to end, short enough not to hold the program
// hostage to a long statement.
inline constexpr std::chrono::seconds kGrace{5};

// Bumped in the child of every fork(), however the fork was made.
std::uint64_t generation() noexcept;
inline bool current(std::uint64_t made_in) noexcept { return made_in == generation(); }

}  // namespace vantorel::lifecycle
