/*
 * Alternates a condition check with slices of Qt event processing, testing the condition before
 * the deadline so that success wins.
 */
#include "Events.h"

#include <QCoreApplication>
#include <QElapsedTimer>

namespace testsupport {

bool RunEventsUntil(const std::function<bool()>& done, int ms) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
}

} // namespace testsupport
