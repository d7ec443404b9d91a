// The window's side of the hand-over: what it takes from a memory file a child wrote.
#include "Fixtures.h"
#include "ImageFilesSupport.h"

#include "base/Exception.h"
#include "base/Sanitizers.h"
#include "handover/HandOver.h"
#include "open/DecoderProgram.h"
#include "open/Decoding.h"
#include "open/HandedMemory.h"
#include "readers/Decode.h"
#include "writers/Writers.h"

#include <QBuffer>
#include <QColorSpace>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFloat16>
#include <QImageReader>
#include <QImageWriter>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTransform>
#include <QtEndian>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <jxl/encode.h>
#include <libheif/heif.h>
#include <png.h>
#include <random>
#include <sys/resource.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <zlib.h>

// The window's side of the hand-over refuses a header whose format number is no format at
// all (found by fuzz_handover: it was converted to the enumeration before it was checked),
// and maps one that describes its file exactly.
TEST(HandOver, HeaderIsCheckedBeforeItIsTrusted) {
    const QImage picture = PatternImage(8, 5, QImage::Format_RGB32);
    for (const int32_t format : {int32_t(QImage::Format_RGB32), int32_t(-8996), 9999}) {
        SCOPED_TRACE(format);
        const int fd = ::memfd_create("handover-test", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(imageio::DecodedWriter(fd).Write(picture));
        imageio::DecodedHeader h{};
        ASSERT_EQ(::pread(fd, &h, sizeof h, 0), ssize_t(sizeof h));
        h.format = format;
        ASSERT_EQ(::pwrite(fd, &h, sizeof h, 0), ssize_t(sizeof h));
        const QImage mapped = opening::MapHandedOver(fd, kLargest);
        if (format == int32_t(QImage::Format_RGB32)) {
            EXPECT_TRUE(SamePixels(mapped, picture));
        } else {
            EXPECT_TRUE(mapped.isNull());
        }
        ::close(fd);
    }
}
