#pragma once
// The wall clock the core reads for "now". The product uses the system clock; tests pass
// their own so that time-dependent rules can be checked without waiting.
#include <chrono>
#include <functional>

namespace qm {

using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;
using WallClock = std::function<Timestamp()>;

inline Timestamp system_now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

}  // namespace qm
