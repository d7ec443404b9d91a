#pragma once

// Decoding in a child process: the decoders are C libraries fed by files from anywhere, and
// a crash, a runaway allocation or an endless loop in one of them must end the child, never
// the program. The child is the project's own decoder program (see HandOver.h for what the
// two agree on). This is the window's side: which program, and one started ahead of need.

#include <QString>
#include <sys/types.h>

namespace opening {

// The decoder program to use. Without one nothing opens: the window never decodes a file
// itself.
void SetDecoderProgram(const QString& path);
QString DecoderProgram();

// Starts the decoder program ahead of need, to wait for a file: its start-up is then done
// before the person opens one. Nothing when one waits already or no program is set.
// Setting the program starts one.
void PrepareDecoder();
// The process id of the decoder program waiting for a file, -1 when none waits: for
// diagnostics and the tests of its confinement.
pid_t WaitingDecoder();

} // namespace opening
