#include "HeifGrid.h"
#include "Reader.h"

#include "handover/HandOver.h"
#include "pixels/PhotoData.h"

#include <QColorSpace>
#include <QTransform>
#include <algorithm>
#include <atomic>
#include <avif/avif.h>
#include <cstdint>
#include <cstring>
#include <libheif/heif.h>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace decoder {

using namespace imageio; // the kept formats, the hand-over

namespace {

// Samples of `bits` significant bits, as libheif and libavif hand them over, to 16 bits.
uint16_t To16(uint16_t v, int bits) {
    const uint32_t top = (1u << bits) - 1;
    return uint16_t((std::min<uint32_t>(v, top) * 65535u + top / 2) / top);
}

// The kept format of a picture of `deep` samples, with or without alpha.
QImage::Format KeptFormat(bool deep, bool alpha) {
    return deep ? (alpha ? QImage::Format_RGBA64 : QImage::Format_RGBX64)
                : (alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
}

// Interleaved 8-bit RGBA rows into `image`, of the plane's size in ARGB32, `done` told of
// the rows so far after each band of them.
template <class Done>
void FromRgba(const uchar* plane, size_t stride, QImage& image, const Done& done) {
    constexpr int kBand = 64;
    const int width = image.width(), height = image.height();
    for (int y = 0; y < height; ++y) {
        const uchar* in = plane + stride * size_t(y);
        auto* o = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < width; ++x, in += 4)
            o[x] = qRgba(in[0], in[1], in[2], in[3]);
        if ((y + 1) % kBand == 0 || y + 1 == height)
            done(y + 1);
    }
}

// A picture's pixels, taken once: threads that each write their part of it never touch the
// QImage itself, whose scanLine() is not safe to call from several at once.
struct Pixels {
    explicit Pixels(QImage& image)
        : bits(image.bits()), bytesPerLine(image.bytesPerLine()), size(image.size()),
          deep(image.depth() == 64) {}
    uchar* Line(int y) const { return bits + bytesPerLine * qsizetype(y); }
    uchar* bits;
    qsizetype bytesPerLine;
    QSize size;
    bool deep; // RGBA64 or RGBX64, else RGB32
};

// Planes of R, G, B of the depth libheif says, and alpha of `alphaBits` (0: none), into
// `image` from `at` on, as far as both reach, the image in RGBA64 or RGBX64, or for 8-bit
// colour without alpha in RGB32; `done` told of the rows so far after each band of them.
template <class Done>
bool FromPlanes(const heif_image* planes, int alphaBits, const Pixels& image, QPoint at,
                const Done& done) {
    constexpr int kBand = 64;
    const heif_channel channels[4] = {heif_channel_R, heif_channel_G, heif_channel_B,
                                      heif_channel_Alpha};
    const bool deep = image.deep;
    const int count = alphaBits ? 4 : 3;
    const int width =
        std::min(heif_image_get_width(planes, heif_channel_R), image.size.width() - at.x());
    const int height =
        std::min(heif_image_get_height(planes, heif_channel_R), image.size.height() - at.y());
    if (width <= 0 || height <= 0 || at.x() < 0 || at.y() < 0 || (!deep && count != 3))
        return false;
    const uint8_t* rows[4];
    int strides[4], bits[4];
    for (int c = 0; c < count; ++c) {
        rows[c] = heif_image_get_plane_readonly(planes, channels[c], &strides[c]);
        bits[c] = c == 3 ? alphaBits : heif_image_get_bits_per_pixel_range(planes, channels[c]);
        // Stored in samples of the picture's width: a tile of another depth than its grid
        // would be read past its planes' end.
        if (!rows[c] || strides[c] <= 0 || bits[c] < 8 || bits[c] > (deep ? 16 : 8) ||
            heif_image_get_bits_per_pixel(planes, channels[c]) != (deep ? 16 : 8) ||
            heif_image_get_width(planes, channels[c]) < width ||
            heif_image_get_height(planes, channels[c]) < height)
            return false;
    }
    for (int y = 0; y < height; ++y) {
        const auto row = [&](int c) { return rows[c] + size_t(strides[c]) * size_t(y); };
        uchar* line = image.Line(at.y() + y);
        if (deep) {
            auto* o = reinterpret_cast<uint16_t*>(line) + 4 * at.x();
            for (int c = 0; c < count; ++c) {
                const auto* in = reinterpret_cast<const uint16_t*>(row(c));
                for (int x = 0; x < width; ++x)
                    o[4 * x + c] = To16(in[x], bits[c]);
            }
            if (count == 3)
                for (int x = 0; x < width; ++x)
                    o[4 * x + 3] = 0xFFFF;
        } else {
            auto* o = reinterpret_cast<QRgb*>(line) + at.x();
            const uint8_t *r = row(0), *g = row(1), *b = row(2);
            for (int x = 0; x < width; ++x)
                o[x] = qRgb(r[x], g[x], b[x]);
        }
        if ((y + 1) % kBand == 0 || y + 1 == height)
            done(y + 1);
    }
    return true;
}

// The file's bytes to libheif with the hidden flags of a grid's tiles cleared, so that it
// offers each tile as an image of its own.
struct TilesView {
    const uchar* data;
    size_t size;
    const std::vector<size_t>* hidden; // sorted
    int64_t position = 0;

    static int64_t Position(void* view) { return static_cast<TilesView*>(view)->position; }
    static int Read(void* out, size_t n, void* view) {
        auto& v = *static_cast<TilesView*>(view);
        const auto from = size_t(v.position);
        if (from > v.size || v.size - from < n)
            return 1;
        if (n == 0)
            return 0; // libheif asks for nothing, with no buffer, for an empty box
        std::memcpy(out, v.data + from, n);
        for (auto it = std::lower_bound(v.hidden->begin(), v.hidden->end(), from);
             it != v.hidden->end() && *it < from + n; ++it)
            static_cast<uchar*>(out)[*it - from] &= uchar(~1u);
        v.position += int64_t(n);
        return 0;
    }
    static int Seek(int64_t to, void* view) {
        auto& v = *static_cast<TilesView*>(view);
        if (to < 0 || uint64_t(to) > v.size)
            return 1;
        v.position = to;
        return 0;
    }
    static heif_reader_grow_status Wait(int64_t size, void* view) {
        return uint64_t(size) > static_cast<TilesView*>(view)->size
                   ? heif_reader_grow_status_size_beyond_eof
                   : heif_reader_grow_status_size_reached;
    }
};

const heif_reader kTilesReader = {1, &TilesView::Position, &TilesView::Read, &TilesView::Seek,
                                  &TilesView::Wait};

// What a decode holds: the coded planes (at most three full ones), the library's RGB, the
// picture, and shrunk, a premultiplied copy and the result.
int64_t Need(QSize whole, QSize fit, bool alpha, bool deep) {
    const int64_t pixels = int64_t{whole.width()} * whole.height(), sample = deep ? 2 : 1;
    if (pixels > Budget::kMostPixels)
        return INT64_MAX; // refused on the count, before any product can overflow
    return pixels * sample * (3 + (alpha ? 4 : 3)) + PictureBytes(whole, deep) +
           (fit == whole ? 0 : 2 * PictureBytes(fit, deep));
}

// The first EXIF item of a picture, within the largest block a camera writes.
QByteArray CameraBlock(const heif_image_handle* picture) {
    heif_item_id id = 0;
    if (heif_image_handle_get_list_of_metadata_block_IDs(picture, "Exif", &id, 1) != 1)
        return {};
    const size_t size = heif_image_handle_get_metadata_size(picture, id);
    if (size == 0 || size > size_t(1) << 20)
        return {};
    QByteArray item(qsizetype(size), '\0');
    if (heif_image_handle_get_metadata(picture, id, item.data()).code != heif_error_Ok)
        return {};
    return TiffAt(reinterpret_cast<const uint8_t*>(item.constData()), size);
}

// The first XMP packet of a picture: a MIME item of RDF.
QByteArray XmpBlock(const heif_image_handle* picture) {
    heif_item_id ids[16];
    const int n = heif_image_handle_get_list_of_metadata_block_IDs(picture, "mime", ids, 16);
    for (int i = 0; i < n; ++i) {
        const char* type = heif_image_handle_get_metadata_content_type(picture, ids[i]);
        if (!type || std::strcmp(type, "application/rdf+xml") != 0)
            continue;
        const size_t size = heif_image_handle_get_metadata_size(picture, ids[i]);
        if (size == 0 || size > size_t(kMostXmpBytes))
            return {};
        QByteArray item(qsizetype(size), '\0');
        if (heif_image_handle_get_metadata(picture, ids[i], item.data()).code != heif_error_Ok)
            return {};
        return item;
    }
    return {};
}

template <class T, void (*Free)(T*)> struct Freed {
    void operator()(T* p) const { Free(p); }
};
void FreeContext(heif_context* c) {
    heif_context_free(c);
}
void FreeHandle(heif_image_handle* h) {
    heif_image_handle_release(h);
}
void FreeImage(heif_image* i) {
    heif_image_release(i);
}
void FreeOptions(heif_decoding_options* o) {
    heif_decoding_options_free(o);
}
void FreeAvif(avifDecoder* d) {
    avifDecoderDestroy(d);
}

// Colour given by code points (ITU-T H.273) rather than a profile: Display P3 (primaries
// 12, the sRGB curve 13) is named, as wide-gamut phones save it. sRGB needs no name, and
// what Qt cannot describe (PQ, HLG) stays unnamed.
QColorSpace CodePointsSpace(int primaries, int transfer) {
    return primaries == 12 && transfer == 13 ? QColorSpace(QColorSpace::DisplayP3) : QColorSpace();
}

// HEIF (HEIC) with libheif, still or the primary image: turned and mirrored as the file
// says (by the library), 10 and 12 bits kept as 16.
class HeifReading : public Reading {
public:
    explicit HeifReading(const Source& s) : s_(s) {}

    std::optional<Header> ReadHeader(Budget& budget) override {
        ctx_.reset(heif_context_alloc());
        if (!ctx_)
            return std::nullopt;
        // The tiles of a grid on every core.
        heif_context_set_max_decoding_threads(ctx_.get(), DecodeThreads());
        // A grid's tiles shown to libheif as images of their own from the start: the file is
        // parsed once (a grid of thousands of tiles takes libheif seconds to parse), and every
        // tile is decoded from that one context. libheif holds a lock of its own over the
        // reader while it reads an image's coded data, as its own grid decode needs.
        grid_ = FindGridTiles(s_.data, s_.size);
        if (grid_) {
            hidden_ = grid_->hiddenFlags;
            view_ = {s_.data, s_.size, &hidden_};
        }
        const heif_error read =
            grid_
                ? heif_context_read_from_reader(ctx_.get(), &kTilesReader, &view_, nullptr)
                : heif_context_read_from_memory_without_copy(ctx_.get(), s_.data, s_.size, nullptr);
        if (Failed(read, budget))
            return std::nullopt;
        heif_image_handle* primary = nullptr;
        if (Failed(heif_context_get_primary_image_handle(ctx_.get(), &primary), budget))
            return std::nullopt;
        handle_.reset(primary);
        Header h;
        // The size once turned and mirrored, which is how it is decoded.
        h.size = QSize(heif_image_handle_get_width(primary), heif_image_handle_get_height(primary));
        h.out = FitSize(h.size, budget.MaxSide());
        bits_ = heif_image_handle_get_luma_bits_per_pixel(primary);
        h.alpha = heif_image_handle_has_alpha_channel(primary);
        h.deep = bits_ > 8;
        if (bits_ <= 0 || bits_ > 16)
            return std::nullopt;
        h.need = Need(h.size, h.out, h.alpha, h.deep);
        const size_t iccSize = heif_image_handle_get_raw_color_profile_size(primary);
        if (iccSize > 0 && iccSize <= size_t(MaxIccBytes)) {
            QByteArray icc(qsizetype(iccSize), '\0');
            if (heif_image_handle_get_raw_color_profile(primary, icc.data()).code == heif_error_Ok)
                h.profile = icc;
        }
        h.camera = CameraBlock(primary);
        h.xmp = XmpBlock(primary);
        // A grid is taken tile by tile, unless alpha (an auxiliary grid of its own) is there:
        // as stored, for the dispatch to turn.
        if (grid_ && (h.alpha || !LaidOut(primary)))
            grid_.reset();
        if (grid_) {
            h.size = stored_;
            h.out = FitSize(h.size, budget.MaxSide());
            h.orientation = grid_->orientation;
            h.need = Need(h.size, h.out, h.alpha, h.deep);
        }
        heif_color_profile_nclx* nclx = nullptr;
        if (h.profile.isEmpty() &&
            heif_image_handle_get_nclx_color_profile(primary, &nclx).code == heif_error_Ok &&
            nclx) {
            h.colours = CodePointsSpace(nclx->color_primaries, nclx->transfer_characteristics);
            heif_nclx_color_profile_free(nclx);
        }
        return h;
    }

    QImage Decode(const Header& header, Budget& budget) override {
        if (grid_)
            return Tiled(header, budget);
        const std::unique_ptr<heif_decoding_options, Freed<heif_decoding_options, FreeOptions>>
            options(heif_decoding_options_alloc());
        if (!options)
            return {};
        options->ignore_transformations = 0;
        const bool deep = header.deep, alpha = header.alpha;
        // In planes where the samples allow: libheif makes interleaved RGB from its planar
        // RGB, another copy as large (a 24 MP 10-bit picture peaked at 470 MiB that way, at
        // 282 in planes), and a deep alpha item may be coded at another depth than the
        // colour's, its samples as coded. 8-bit alpha comes interleaved, at 8 bits.
        const bool planar = deep || !alpha;
        const heif_chroma chroma = planar ? heif_chroma_444 : heif_chroma_interleaved_RGBA;
        heif_image* decoded = nullptr;
        if (Failed(heif_decode_image(handle_.get(), &decoded, heif_colorspace_RGB, chroma,
                                     options.get()),
                   budget))
            return {};
        const std::unique_ptr<heif_image, Freed<heif_image, FreeImage>> image(decoded);
        const heif_channel first = planar ? heif_channel_R : heif_channel_interleaved;
        const QSize made(heif_image_get_width(image.get(), first),
                         heif_image_get_height(image.get(), first));
        if (made != header.size)
            return {};
        // Into the allocator's picture, its rows let go of as they are copied (libheif has
        // turned it already), unless it is to be shrunk, when they would be another picture's.
        const QImage::Format kept = KeptFormat(deep, alpha);
        const bool told = header.out == header.size;
        QImage picture = told ? s_.allocate(made.width(), made.height(), kept, Writers::One)
                              : QImage(made, kept);
        if (picture.size() != made || picture.format() != kept)
            return {};
        const auto done = [&](int rows) {
            if (told && s_.rowsDone)
                s_.rowsDone(rows, RowsAre::Released);
        };
        if (planar) {
            const int alphaBits = alpha ? AlphaBits(options.get(), budget) : 0;
            if ((alpha && alphaBits == 0) ||
                !FromPlanes(image.get(), alphaBits, Pixels(picture), QPoint(0, 0), done))
                return {};
            return picture;
        }
        int stride = 0;
        const uint8_t* plane =
            heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
        if (!plane || stride <= 0)
            return {};
        FromRgba(plane, size_t(stride), picture, done);
        return picture;
    }

private:
    // Whether the grid's tiles are of one size and cover its picture, as stored, in as many
    // rows and columns as it takes; libheif decodes any other grid whole.
    bool LaidOut(const heif_image_handle* primary) {
        // Each handle kept for the decode: libheif finds one by walking a copy of its list of
        // images, which for thousands of tiles costs more than decoding them.
        tileHandles_.reserve(grid_->ids.size());
        for (const uint32_t id : grid_->ids) {
            heif_image_handle* h = nullptr;
            if (heif_context_get_image_handle(ctx_.get(), id, &h).code != heif_error_Ok)
                return false;
            tileHandles_.emplace_back(h);
            const QSize size(heif_image_handle_get_width(h), heif_image_handle_get_height(h));
            if (tile_.isEmpty())
                tile_ = size;
            if (size != tile_ || tile_.isEmpty())
                return false;
        }
        stored_ = QSize(heif_image_handle_get_ispe_width(primary),
                        heif_image_handle_get_ispe_height(primary));
        if (stored_.isEmpty())
            return false;
        rows_ = (stored_.height() + tile_.height() - 1) / tile_.height();
        columns_ = (stored_.width() + tile_.width() - 1) / tile_.width();
        return size_t(rows_) * size_t(columns_) == grid_->ids.size();
    }

    // A grid's tiles on every core, each decoded as an image of its own and put where the
    // grid has it, as libheif puts them; the rows handed over as each row of tiles is whole.
    QImage Tiled(const Header& header, Budget& budget) {
        const std::vector<uint32_t>& ids = grid_->ids;
        const size_t count = ids.size();
        const QSize whole = header.size;
        const QImage::Format kept = KeptFormat(header.deep, false);
        // Its rows go where the allocator said, but for a picture to be shrunk or turned;
        // those of a picture to be turned are not told either, for they would show unturned.
        const bool inPlace = header.out == header.size, told = inPlace && header.orientation == 1;
        QImage picture = inPlace ? s_.allocate(whole.width(), whole.height(), kept, Writers::One)
                                 : QImage(whole, kept);
        if (picture.size() != whole || picture.format() != kept)
            return {};
        const Pixels pixels(picture);
        std::atomic<size_t> next{0};
        std::atomic<bool> failed{false};
        std::mutex lock;
        std::string why;
        std::vector<char> done(count, 0);
        int rowsDone = 0; // of tiles, from the top
        const auto work = [&] {
            for (size_t i; !failed && (i = next++) < count;) {
                heif_image* decoded = nullptr;
                const heif_error e = heif_decode_image(
                    tileHandles_[i].get(), &decoded, heif_colorspace_RGB, heif_chroma_444, nullptr);
                const QPoint at(int(i % size_t(columns_)) * tile_.width(),
                                int(i / size_t(columns_)) * tile_.height());
                const bool pasted =
                    e.code == heif_error_Ok && FromPlanes(decoded, 0, pixels, at, [](int) {});
                heif_image_release(decoded);
                tileHandles_[i].reset();
                const std::lock_guard<std::mutex> hold(lock);
                if (!pasted) {
                    if (!failed.exchange(true) && e.code != heif_error_Ok)
                        why = e.message;
                    return;
                }
                done[i] = 1;
                while (rowsDone < rows_ && std::all_of(done.begin() + rowsDone * columns_,
                                                       done.begin() + (rowsDone + 1) * columns_,
                                                       [](char d) { return d != 0; })) {
                    ++rowsDone;
                    if (told && s_.rowsDone)
                        s_.rowsDone(std::min(whole.height(), rowsDone * tile_.height()),
                                    RowsAre::Released);
                }
            }
        };
        std::vector<std::thread> helpers;
        const size_t threads = std::min<size_t>(size_t(DecodeThreads()), count);
        try {
            for (size_t t = 1; t < threads; ++t)
                helpers.emplace_back(work);
        } catch (const std::system_error&) {
            // A thread the system would not start: the others take its tiles.
        }
        work();
        for (std::thread& t : helpers)
            t.join();
        if (failed) {
            budget.Say(DamagedWhy("HEIF", QString::fromStdString(why).simplified()));
            return {};
        }
        return picture;
    }

    // The depth the alpha item is coded at. libheif 1.15 labels the alpha plane of an RGB
    // picture with the colour's depth, whatever its samples are; only the picture as coded,
    // before any conversion, has it right. Its planes are let go of at once.
    int AlphaBits(const heif_decoding_options* options, Budget& budget) {
        heif_image* coded = nullptr;
        if (Failed(heif_decode_image(handle_.get(), &coded, heif_colorspace_undefined,
                                     heif_chroma_undefined, options),
                   budget))
            return 0;
        const int bits = heif_image_get_bits_per_pixel_range(coded, heif_channel_Alpha);
        heif_image_release(coded);
        return bits;
    }

    static bool Failed(const heif_error& e, Budget& budget) {
        if (e.code == heif_error_Ok)
            return false;
        budget.Say(DamagedWhy("HEIF", QString::fromUtf8(e.message).simplified()));
        return true;
    }

    const Source& s_;
    // What libheif reads the file through where it is a grid, for as long as the context.
    std::vector<size_t> hidden_;
    TilesView view_{nullptr, 0, &hidden_};
    std::unique_ptr<heif_context, Freed<heif_context, FreeContext>> ctx_;
    std::unique_ptr<heif_image_handle, Freed<heif_image_handle, FreeHandle>> handle_;
    int bits_ = 0;
    std::optional<GridTiles> grid_;
    std::vector<std::unique_ptr<heif_image_handle, Freed<heif_image_handle, FreeHandle>>>
        tileHandles_;     // declared after the context: they go first
    QSize tile_, stored_; // a tile's size, and the grid's before it is turned
    int rows_ = 0, columns_ = 0;
};

// AVIF with libavif, still or the first frame of an animation: turned and mirrored as the
// file says, 10 and 12 bits kept as 16.
class AvifReading : public Reading {
public:
    explicit AvifReading(const Source& s) : s_(s) {}

    std::optional<Header> ReadHeader(Budget& budget) override {
        d_.reset(avifDecoderCreate());
        if (!d_)
            return std::nullopt;
        d_->maxThreads = DecodeThreads();
        d_->ignoreXMP = AVIF_TRUE;
        if (Failed(avifDecoderSetIOMemory(d_.get(), s_.data, s_.size), budget) ||
            Failed(avifDecoderParse(d_.get()), budget))
            return std::nullopt;
        const avifImage* first = d_->image;
        coded_ = QSize(int(first->width), int(first->height));
        Header h;
        h.alpha = d_->alphaPresent;
        h.deep = first->depth > 8;
        const bool turned = (first->transformFlags & AVIF_TRANSFORM_IROT) && first->irot.angle % 2;
        h.size = turned ? coded_.transposed() : coded_;
        h.out = FitSize(h.size, budget.MaxSide());
        h.need = Need(h.size, h.out, h.alpha, h.deep);
        if (first->icc.size > 0 && first->icc.size <= size_t(MaxIccBytes))
            h.profile = QByteArray(reinterpret_cast<const char*>(first->icc.data),
                                   qsizetype(first->icc.size));
        h.camera = TiffAt(first->exif.data, first->exif.size);
        if (first->xmp.size <= size_t(kMostXmpBytes))
            h.xmp = QByteArray(reinterpret_cast<const char*>(first->xmp.data),
                               qsizetype(first->xmp.size));
        if (h.profile.isEmpty())
            h.colours = CodePointsSpace(first->colorPrimaries, first->transferCharacteristics);
        return h;
    }

    QImage Decode(const Header& header, Budget& budget) override {
        // An animation opens at its first frame.
        if (Failed(avifDecoderNextImage(d_.get()), budget))
            return {};
        const avifImage* frame = d_->image;
        if (QSize(int(frame->width), int(frame->height)) != coded_)
            return {};
        // Converted by libavif straight into the kept format, where the allocator says:
        // BGRA bytes are RGB32's and ARGB32's words, 16-bit RGBA is RGBA64 and RGBX64 (an
        // opaque picture's alpha is set to its largest).
        const QImage::Format format =
            header.deep ? (header.alpha ? QImage::Format_RGBA64 : QImage::Format_RGBX64)
                        : (header.alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
        QImage image = s_.allocate(coded_.width(), coded_.height(), format, Writers::One);
        if (image.isNull() || image.size() != coded_ || image.format() != format)
            return {};
        // A picture to be turned or shrunk is made anew from this one, so its rows are read
        // again and none can be let go of.
        const bool kept = !(frame->transformFlags & (AVIF_TRANSFORM_IROT | AVIF_TRANSFORM_IMIR)) &&
                          header.out == header.size;
        if (!Convert(*frame, image, header.deep, kept, budget))
            return {};
        // Turned a quarter anticlockwise `angle` times, then mirrored (0: top to bottom).
        if (frame->transformFlags & AVIF_TRANSFORM_IROT && frame->irot.angle % 4)
            image = image.transformed(QTransform().rotate(-90.0 * (frame->irot.angle % 4)));
        if (frame->transformFlags & AVIF_TRANSFORM_IMIR)
            image =
                frame->imir.mode == 0 ? image.mirrored(false, true) : image.mirrored(true, false);
        return image;
    }

private:
    // YUV to the picture a band of rows at a time, each handed over as it is done (where the
    // picture is `kept` as it is), so the picture is never held whole beside the planes. Where
    // chroma has half the rows, each band is converted with two rows of its neighbours on either
    // side, into a scratch band: libavif upsamples from the chroma rows around, and a band's edge
    // would stand in for the rows beyond it.
    bool Convert(const avifImage& frame, QImage& image, bool deep, bool kept, Budget& budget) {
        constexpr int kBand = 64;
        avifPixelFormatInfo info;
        avifGetPixelFormatInfo(frame.yuvFormat, &info);
        const int around = !info.monochrome && info.chromaShiftY ? 2 : 0;
        const int height = image.height();
        const qsizetype line = image.bytesPerLine();
        std::vector<uchar> scratch(around ? size_t(line) * (kBand + 2 * around) : 0);
        for (int top = 0; top < height; top += kBand) {
            const int rows = std::min(kBand, height - top);
            const int from = std::max(0, top - around), to = std::min(height, top + rows + around);
            avifImage band = frame; // a view: nothing of it is freed through this copy
            band.height = uint32_t(to - from);
            for (int p = 0; p < AVIF_PLANE_COUNT_YUV; ++p)
                if (frame.yuvPlanes[p])
                    band.yuvPlanes[p] =
                        frame.yuvPlanes[p] +
                        size_t(p == 0 ? from : from >> info.chromaShiftY) * frame.yuvRowBytes[p];
            if (frame.alphaPlane)
                band.alphaPlane = frame.alphaPlane + size_t(from) * frame.alphaRowBytes;
            band.imageOwnsYUVPlanes = band.imageOwnsAlphaPlane = AVIF_FALSE;
            avifRGBImage rgb;
            avifRGBImageSetDefaults(&rgb, &band);
            rgb.format = deep ? AVIF_RGB_FORMAT_RGBA : AVIF_RGB_FORMAT_BGRA;
            rgb.depth = deep ? 16 : 8;
            rgb.pixels = around ? scratch.data() : image.scanLine(top);
            rgb.rowBytes = uint32_t(line);
            if (Failed(avifImageYUVToRGB(&band, &rgb), budget))
                return false;
            if (around)
                std::memcpy(image.scanLine(top), scratch.data() + size_t(top - from) * line,
                            size_t(line) * size_t(rows));
            if (s_.rowsDone && kept)
                s_.rowsDone(top + rows, RowsAre::Released);
        }
        return true;
    }

    bool Failed(avifResult r, Budget& budget) const {
        if (r == AVIF_RESULT_OK)
            return false;
        const QString why = QString::fromUtf8(avifResultToString(r));
        const QString more = QString::fromUtf8(d_->diag.error);
        budget.Say(DamagedWhy("AVIF", more.isEmpty() ? why : why + QStringLiteral(": ") + more));
        return true;
    }

    const Source& s_;
    std::unique_ptr<avifDecoder, Freed<avifDecoder, FreeAvif>> d_;
    QSize coded_;
};

enum class Brand { Heif, Avif, None };

// A HEIF container by the brands of its file-type box: AVIF where AV1 is named, HEIF where
// HEVC or the generic image brands are.
Brand BrandOf(const uchar* d, size_t n) {
    if (n < 16 || std::memcmp(d + 4, "ftyp", 4) != 0)
        return Brand::None;
    const size_t box =
        std::min<size_t>(n, size_t(d[0]) << 24 | size_t(d[1]) << 16 | size_t(d[2]) << 8 | d[3]);
    bool heif = false;
    for (size_t at = 8; at + 4 <= box; at += at == 8 ? 8 : 4) {
        const auto brand = std::string_view(reinterpret_cast<const char*>(d + at), 4);
        if (brand == "avif" || brand == "avis")
            return Brand::Avif;
        heif = heif || brand == "heic" || brand == "heix" || brand == "heim" || brand == "heis" ||
               brand == "hevc" || brand == "hevx" || brand == "mif1" || brand == "msf1";
    }
    return heif ? Brand::Heif : Brand::None;
}

} // namespace

const Reader kHeifReader = {"HEIF",
                            [](const uchar* d, size_t n) { return BrandOf(d, n) == Brand::Heif; },
                            &Open<HeifReading>};

const Reader kAvifReader = {"AVIF",
                            [](const uchar* d, size_t n) { return BrandOf(d, n) == Brand::Avif; },
                            &Open<AvifReading>};

} // namespace decoder
