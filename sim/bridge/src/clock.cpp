#include "sim/clock.h"

#include <thread>

namespace sim {

uint64_t RealClock::now_ns() const
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

void RealClock::sleep_ns(uint64_t ns)
{
    if (ns)
        std::this_thread::sleep_for(std::chrono::nanoseconds(ns));
}

std::shared_ptr<Clock> real_clock()
{
    static std::shared_ptr<Clock> clock = std::make_shared<RealClock>();
    return clock;
}

}  // namespace sim
