// An engine's shared memory of statement lengths, in UTF-16 code units.
// One instance per engine, read and updated by every bulk operation of it.
// Its lock is held to read the budget or to record one length, never while
// a statement runs.
#pragma once

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>

namespace vantorel {

class StatementLimits {
public:
    // A configured limit of 0 means none.
    explicit StatementLimits(std::uint64_t configured_units)
        : configured_(configured_units == 0 ? std::nullopt : std::optional<std::uint64_t>(configured_units)) {}

    StatementLimits(const StatementLimits&) = delete;
    StatementLimits& operator=(const StatementLimits&) = delete;

    // Fixed at creation; needs no lock.
    std::optional<std::uint64_t> configured_units() const noexcept { return configured_; }

    // The longest generated statement that succeeded.
    std::optional<std::uint64_t> longest_ok_units() const {
        std::lock_guard lock(mutex_);
        return longest_ok_;
    }
    // The shortest generated statement that failed as too long.
    std::optional<std::uint64_t> shortest_failed_units() const {
        std::lock_guard lock(mutex_);
        return shortest_failed_;
    }

    // The longest statement a new operation should build: the smallest of
    // the configured limit, the longest success and one below the shortest
    // failure; none when nothing is known. Read as one snapshot.
    std::optional<std::uint64_t> budget() const {
        std::lock_guard lock(mutex_);
        std::optional<std::uint64_t> out = configured_;
        auto lower = [&out](std::uint64_t units) { out = out ? std::min(*out, units) : units; };
        if (longest_ok_) lower(*longest_ok_);
        if (shortest_failed_) lower(*shortest_failed_ == 0 ? 0 : *shortest_failed_ - 1);
        return out;
    }

    void record_ok(std::uint64_t units) {
        std::lock_guard lock(mutex_);
        longest_ok_ = longest_ok_ ? std::max(*longest_ok_, units) : units;
    }
    void record_failed(std::uint64_t units) {
        std::lock_guard lock(mutex_);
        shortest_failed_ = shortest_failed_ ? std::min(*shortest_failed_, units) : units;
    }

private:
    const std::optional<std::uint64_t> configured_;
    mutable std::mutex mutex_;
    std::optional<std::uint64_t> longest_ok_;
    std::optional<std::uint64_t> shortest_failed_;
};

}  // namespace vantorel
