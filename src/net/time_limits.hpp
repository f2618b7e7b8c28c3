// How long a request may take before it is given up. Every request gets the
// connect and stall limits; short queries also get an overall limit.
#pragma once

#include <chrono>

namespace net {

struct TimeLimits {
    // Establishing the connection (name lookup, TCP, TLS).
    std::chrono::milliseconds connect{15000};
    // No byte moving in either direction for this long ends the attempt: a
    // peer that accepted the connection and went silent, or a stalled body.
    std::chrono::milliseconds stall{30000};
    // The whole exchange of a small query (the update check, the admin key probe).
    std::chrono::milliseconds query{30000};
};

// The process-wide figures. Tests shorten them; the launcher never changes them.
TimeLimits timeLimits();
void setTimeLimits(const TimeLimits& limits);

}  // namespace net
