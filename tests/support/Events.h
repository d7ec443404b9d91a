#pragma once

#include <functional>

namespace testsupport {

// Runs the event loop until `done` holds, at most `ms` milliseconds: whether it came to hold.
// For waiting on what the window does in the background (an open), as a person waits.
bool RunEventsUntil(const std::function<bool()>& done, int ms = 120000);

} // namespace testsupport
