#pragma once

// What the tests of the image files share: opening here and through the decoder program,
// ImageMagick, the probe, and PNGs written with libpng.

#include <QByteArray>
#include <QImage>
#include <QString>
#include <QStringList>
#include <functional>
#include <png.h>

inline const QString kUndecodable = QStringLiteral("ビットマップの読み込みに失敗しました (%1)。");
// The drawing layer's largest side.
inline constexpr int kLargest = 16384;

QImage Load(const QString& path);
// The same file through the decoder program, as the window opens it (shrunk to fit
// `largest`).
// Saves through the encoder program, as the window does, and waits for the file; throws
// base::Exception with the reason.
void SaveInChild(const QImage& image, const QString& path);
QImage LoadInChild(const QString& path, int largest = kLargest);
// ImageMagick's convert run with `args`: what it wrote on standard output.
QByteArray Magick(const QStringList& args);
// Why the decoder program refused `path`: the detail under the decoding message.
QString WhyRefusedInChild(const QString& path);
// Through the decoder program, `path` gives the decoding message and nothing else.
void ExpectRefusedInChild(const QString& path);
// What the probe, a child of its own, printed for `path`: "OK w x h" or "ERR message", then
// "PEAK kB". Empty when it did not end within `ms` (it is killed then) or did not end by
// itself (a crash). `through` a decoder program, the file is opened as the window opens
// files, shrunk to fit `largest`, and the peak is that program's.
QStringList Probe(const QString& path, int ms = 60000, const QString& through = {},
                  int largest = kLargest);

// `args` run as a tool found on the path; its exit code.
int RunTool(const QStringList& args);
// A JPEG XR file made by jxrlib's encoder from a BMP, with its `options` (spatial order,
// tiles, quality), then bytes of its container directory or of its image header changed by
// `patch` (offsets: the directory's tag values, the image header's start).
QByteArray MadeJxr(const QImage& source, const std::function<void(QByteArray&, qsizetype)>& patch,
                   const QStringList& options = {});
void SetTag(QByteArray& jxr, quint16 tag, quint32 value);
// The image header's size, in its short form: width and height less one, 16 bits each.
void ClaimSize(QByteArray& jxr, qsizetype image, quint16 w, quint16 h);
// A size claimed by the image header and the directory alike, over the coded data of the
// picture the file was made from.
std::function<void(QByteArray&, qsizetype)> Claim(quint16 w, quint16 h);

// A PNG written with libpng into memory: made with its header set up to write `bytes`;
// the PNG is there once the rows and the end are written.
struct PngInMemory {
    QByteArray bytes;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    PngInMemory(png_uint_32 w, png_uint_32 h, int depth) {
        png_set_write_fn(
            png, &bytes,
            [](png_structp p, png_bytep data, png_size_t n) {
                static_cast<QByteArray*>(png_get_io_ptr(p))
                    ->append(reinterpret_cast<char*>(data), qsizetype(n));
            },
            nullptr);
        png_set_IHDR(png, info, w, h, depth, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    }
    ~PngInMemory() { png_destroy_write_struct(&png, &info); }
    PngInMemory(const PngInMemory&) = delete;
    PngInMemory& operator=(const PngInMemory&) = delete;
};
