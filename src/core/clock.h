#pragma once

#include <chrono>
#include <memory>

namespace corvale::core {

// The monotonic time source of the token cache; tests substitute a clock they move by hand.
class Clock {
  public:
    using time_point = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;
    // Returns the current monotonic time; never throws; any thread.
    virtual time_point now() const = 0;
};

// Returns the process-wide clock over std::chrono::steady_clock; never throws; any thread.
std::shared_ptr<const Clock> steady_clock();

}  // namespace corvale::core
