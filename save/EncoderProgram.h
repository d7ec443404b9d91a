#pragma once

// Encoding in a child process: the encoders are C libraries fed with pixels and camera data
// that came from files from anywhere, and a crash or a runaway in one of them must end the
// child, never the window with the person's work. The child is the project's own encoder
// program (see Trim.h for what the two agree on).

#include <QString>
#include <sys/types.h>

namespace saving {

// The encoder program to use. Without one nothing saves: the window never encodes itself.
void SetEncoderProgram(const QString& path);
QString EncoderProgram();
// Starts the encoder program ahead of need (while the save dialog is open), to wait for the
// trim. Nothing when one waits already or no program is set.
void PrepareEncoder();
// The one waiting, -1 when none waits: for diagnostics and the tests of its confinement.
pid_t WaitingEncoder();

} // namespace saving
