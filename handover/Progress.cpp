/*
 * Puts a record on the pipe in one write of 32 bytes, under PIPE_BUF and so never split.
 */
#include "Progress.h"

#include <unistd.h>

namespace imageio {

void TellProgress(int fd, const Progress& p) {
    (void)!::write(fd, &p, sizeof p);
}

} // namespace imageio
