#pragma once

// Between the decoder processes and the decoding in progress, inside this library.

#include <QByteArray>
#include <QString>
#include <sys/types.h>

namespace opening {

QString& Program();
// Hands the file to the waiting decoder program, which becomes the child decoding it: its
// process id (and its standard error in `errors`), or -1 when none waits or it cannot take
// the file (then it is ended).
pid_t SendToWaiting(const int (&fds)[4], const QByteArray& path, int maxSide, bool preview,
                    int& errors);

} // namespace opening
