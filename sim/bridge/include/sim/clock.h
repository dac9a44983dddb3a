// Time as the simulated bridges see it.
//
// A bridge asks its clock for the current time (restart delays) and lets it pass time
// (the timing model). RealClock follows the steady clock and sleeps; VirtualClock only
// counts, so tests can step through a restart delay without waiting.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace sim {

class Clock {
public:
    virtual ~Clock() = default;
    // Nanoseconds since an arbitrary start.
    virtual uint64_t now_ns() const = 0;
    // Lets the given time pass.
    virtual void sleep_ns(uint64_t ns) = 0;
};

class RealClock final : public Clock {
public:
    uint64_t now_ns() const override;
    void sleep_ns(uint64_t ns) override;
};

class VirtualClock final : public Clock {
public:
    uint64_t now_ns() const override { return now_.load(std::memory_order_acquire); }
    // Sleeping moves virtual time forward at once.
    void sleep_ns(uint64_t ns) override { advance_ns(ns); }
    void advance_ns(uint64_t ns) { now_.fetch_add(ns, std::memory_order_acq_rel); }
    void advance_ms(uint64_t ms) { advance_ns(ms * 1000000ull); }

private:
    std::atomic<uint64_t> now_{0};
};

// The process-wide real clock, the default of bridges and backends.
std::shared_ptr<Clock> real_clock();

}  // namespace sim
