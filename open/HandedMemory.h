#pragma once

// The window's side of the memory files children write: made, sealed, mapped, let go.

#include "handover/HandOver.h"

#include <QImage>
#include <QString>
#include <cstddef>

namespace opening {

// Closes `fd` on a thread of its own: the last descriptor of a memory file frees its pages.
void CloseBeside(int& fd);

// A memory file for a child to write the picture into, no child having held it: the one
// made ready beside where there is one, else a new empty one.
int TakeMemoryFile();
int NewMemoryFile(const char* name);
// Makes a memory file ready beside, with as many pages as the last picture took.
void MakeReadyFile();
void NoteMemoryFileBytes(size_t bytes);

// The window's side of a memory file a child has written: sealed against shrinking and
// growing (false when it cannot be, as when the child sealed it against further seals),
// then its header checked from a copy and the picture mapped. A null image for a file that
// cannot be sealed or does not hold exactly what its header says.
bool SealHandedOver(int fd);
QImage MapHandedOver(int fd, int maxSide);
// The same with a largest width and height of their own (a preview's).
QImage MapHandedOver(int fd, QSize most);
// The rows a child has told of so far, while it still writes the rest: sealed against
// shrinking (so that no read of the mapping can fault), the geometry checked as a header's
// would be, the pixels mapped read-only as they stand. A null image when the file cannot be
// sealed, is too short or the geometry is not one a child may hand over.
QImage MapGrowing(int fd, const imageio::Progress& told, int maxSide);
// A private copy of a picture handed over, its pages copied only as they are written; a
// null image for any other.
QImage CopyOnWrite(const QImage& image);

// Where the pixels of `part` (a picture handed over, or rows of one) lie in their memory
// file: a read-only descriptor of the file, the caller's to close, and the offset of the
// first pixel; fd -1 where they lie in no such file.
struct PixelsFile {
    int fd = -1;
    int64_t offset = 0;
};
PixelsFile MemoryFileOf(const QImage& part);

} // namespace opening
