// Test builds shorten the network's time limits and retry waits from the
// environment, so that tests of a silent server or a lost connection, run
// through the launcher or tarvine-publish as processes, take seconds rather
// than minutes. Builds without TARVINE_TEST_OVERRIDES ignore the variables.
#pragma once

namespace net {

// Applies TARVINE_TEST_CONNECT_LIMIT_MS, TARVINE_TEST_STALL_LIMIT_MS and
// TARVINE_TEST_QUERY_LIMIT_MS to timeLimits(), and TARVINE_TEST_RETRY_WAIT_MS
// and TARVINE_TEST_RETRY_WINDOW_MS to retrySchedule(); unset ones keep theirs.
void applyTestTimings();

}  // namespace net
