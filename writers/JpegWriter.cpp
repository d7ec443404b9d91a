#include "Encoders.h"

#include "SavedData.h"
#include "pixels/PhotoData.h"

#include <QColorSpace>
#include <csetjmp>
#include <cstdio>
#include <vector>

// jpeglib.h needs <cstdio> before it.
#include <jpeglib.h>

namespace encoder {

using namespace imageio; // what travels with a picture

namespace {

struct WriteError {
    jpeg_error_mgr pub;
    jmp_buf jump;
};

[[noreturn]] void OnError(j_common_ptr c) {
    longjmp(reinterpret_cast<WriteError*>(c->err)->jump, 1);
}

void OnMessage(j_common_ptr, int) {}

// The compressed stream goes to the device a buffer at a time; a short write stops the
// encoder at once, so no end marker follows data that never arrived.
struct Destination {
    jpeg_destination_mgr pub;
    QIODevice* out;
    std::vector<JOCTET> buffer;
};

void InitDestination(j_compress_ptr c) {
    auto* d = reinterpret_cast<Destination*>(c->dest);
    d->pub.next_output_byte = d->buffer.data();
    d->pub.free_in_buffer = d->buffer.size();
}

boolean EmptyBuffer(j_compress_ptr c) {
    auto* d = reinterpret_cast<Destination*>(c->dest);
    const auto n = qint64(d->buffer.size());
    if (d->out->write(reinterpret_cast<const char*>(d->buffer.data()), n) != n)
        OnError(reinterpret_cast<j_common_ptr>(c));
    InitDestination(c);
    return TRUE;
}

void TermDestination(j_compress_ptr c) {
    auto* d = reinterpret_cast<Destination*>(c->dest);
    const auto n = qint64(d->buffer.size() - d->pub.free_in_buffer);
    if (d->out->write(reinterpret_cast<const char*>(d->buffer.data()), n) != n)
        OnError(reinterpret_cast<j_common_ptr>(c));
}

struct Compress {
    jpeg_compress_struct cinfo{};
    WriteError err;
    Destination dest;
    explicit Compress(QIODevice& out) {
        cinfo.err = jpeg_std_error(&err.pub);
        err.pub.error_exit = OnError;
        err.pub.emit_message = OnMessage;
        jpeg_create_compress(&cinfo);
        dest.out = &out;
        dest.buffer.resize(64 * 1024);
        dest.pub.init_destination = InitDestination;
        dest.pub.empty_output_buffer = EmptyBuffer;
        dest.pub.term_destination = TermDestination;
        cinfo.dest = &dest.pub;
    }
    ~Compress() { jpeg_destroy_compress(&cinfo); }
    Compress(const Compress&) = delete;
    Compress& operator=(const Compress&) = delete;
};

} // namespace

// Full-resolution chroma (4:4:4): a trim keeps its colour edges, which 4:2:0 would halve.
bool WriteJpeg(const QImage& source, const SavedData& data, QIODevice& out, int quality) {
    if (source.isNull() || source.width() > JPEG_MAX_DIMENSION ||
        source.height() > JPEG_MAX_DIMENSION)
        return false;
    // Alpha is dropped: the colour under a transparent pixel is what it holds (black outside
    // the picture).
    const QImage image =
        source.format() == QImage::Format_RGB32 || source.format() == QImage::Format_ARGB32
            ? source
            : source.convertToFormat(QImage::Format_RGB32);
    const QByteArray& icc = data.icc;
    const QByteArray& camera = data.camera;
    const QByteArray exif = camera.isEmpty() ? QByteArray() : QByteArray("Exif\0\0", 6) + camera;
    // XMP in one APP1 segment beside its namespace mark; a packet larger than one segment
    // would need XMP's extended form, which is not written.
    static constexpr char kXmpMark[] = "http://ns.adobe.com/xap/1.0/"; // with its NUL, 29
    const QByteArray xmp =
        !data.xmp.isEmpty() && data.xmp.size() <= 65533 - qsizetype(sizeof kXmpMark)
            ? QByteArray(kXmpMark, sizeof kXmpMark) + data.xmp
            : QByteArray();

    Compress c(out);
    // Nothing below constructs or destroys a C++ object between here and a jump back.
    if (setjmp(c.err.jump))
        return false;
    c.cinfo.image_width = JDIMENSION(image.width());
    c.cinfo.image_height = JDIMENSION(image.height());
    c.cinfo.input_components = 4;
    c.cinfo.in_color_space = JCS_EXT_BGRX; // RGB32 rows as they lie in memory
    jpeg_set_defaults(&c.cinfo);
    jpeg_set_quality(&c.cinfo, quality, TRUE);
    for (int i = 0; i < c.cinfo.num_components; ++i) {
        c.cinfo.comp_info[i].h_samp_factor = 1;
        c.cinfo.comp_info[i].v_samp_factor = 1;
    }
    jpeg_start_compress(&c.cinfo, TRUE);
    // The camera's data first, as cameras write it: right after the JFIF segment.
    if (!exif.isEmpty())
        jpeg_write_marker(&c.cinfo, JPEG_APP0 + 1,
                          reinterpret_cast<const JOCTET*>(exif.constData()), unsigned(exif.size()));
    if (!xmp.isEmpty())
        jpeg_write_marker(&c.cinfo, JPEG_APP0 + 1, reinterpret_cast<const JOCTET*>(xmp.constData()),
                          unsigned(xmp.size()));
    if (!icc.isEmpty())
        jpeg_write_icc_profile(&c.cinfo, reinterpret_cast<const JOCTET*>(icc.constData()),
                               unsigned(icc.size()));
    while (c.cinfo.next_scanline < c.cinfo.image_height) {
        auto row = const_cast<JSAMPROW>(image.constScanLine(int(c.cinfo.next_scanline)));
        jpeg_write_scanlines(&c.cinfo, &row, 1);
        if (c.cinfo.next_scanline % 512 == 0)
            data.Rows(int(c.cinfo.next_scanline));
    }
    jpeg_finish_compress(&c.cinfo);
    return true;
}

} // namespace encoder
