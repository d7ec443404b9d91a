#include "Encoders.h"

#include <gif_lib.h>
#include <libimagequant.h>
#include <memory>
#include <unordered_map>
#include <vector>

namespace encoder {

namespace {

// Deleters as types: the library's functions carry attributes a template would drop.
struct LiqDelete {
    void operator()(liq_attr* p) const { liq_attr_destroy(p); }
    void operator()(liq_image* p) const { liq_image_destroy(p); }
    void operator()(liq_result* p) const { liq_result_destroy(p); }
};

// giflib compares the returned count with `n`, so a short write or -1 makes its call fail.
int Write(GifFileType* gif, const GifByteType* data, int n) {
    auto* out = static_cast<QIODevice*>(gif->UserData);
    return int(out->write(reinterpret_cast<const char*>(data), n));
}

struct Palette {
    std::vector<GifColorType> colors;
    std::vector<GifByteType> indices; // one per pixel
    int transparent = -1;
};

// GIF keeps binary transparency only: alpha below half is the transparent index.
constexpr QRgb kClear = 0x00000000u;
// All pixels below half alpha share one key, whatever their colour, so they use one palette entry:
// alpha 127 becomes clear, 128 opaque. Opaque black stays apart from clear because its alpha bits
// are set.
QRgb Key(QRgb p) {
    return qAlpha(p) < 128 ? kClear : (p | 0xFF000000u);
}

// Pixel x of row y as a straight ARGB word, from any of the kept formats: read in place, so
// that no 32-bit copy of a large picture is made.
QRgb PixelAt(const QImage& img, int x, int y) {
    const uchar* row = img.constScanLine(y);
    switch (img.format()) {
    case QImage::Format_RGB32:
        return reinterpret_cast<const QRgb*>(row)[x] | 0xFF000000u;
    case QImage::Format_ARGB32:
        return reinterpret_cast<const QRgb*>(row)[x];
    default: { // RGBX64, RGBA64: four 16-bit words, rounded to 8 bits
        const auto* w = reinterpret_cast<const uint16_t*>(row) + 4 * size_t(x);
        const auto to8 = [](uint16_t v) { return (int(v) * 255 + 32767) / 65535; };
        const int a = img.format() == QImage::Format_RGBA64 ? to8(w[3]) : 255;
        return qRgba(to8(w[0]), to8(w[1]), to8(w[2]), a);
    }
    }
}

// Up to 256 colours: each one kept exactly, no quantiser involved.
bool ExactPalette(const QImage& img, Palette& pal) {
    std::unordered_map<QRgb, GifByteType> index;
    pal.indices.resize(size_t(img.width()) * size_t(img.height()));
    size_t k = 0;
    for (int y = 0; y < img.height(); ++y) {
        for (int x = 0; x < img.width(); ++x) {
            const QRgb c = Key(PixelAt(img, x, y));
            auto it = index.find(c);
            if (it == index.end()) {
                if (index.size() == 256)
                    return false;
                const auto i = GifByteType(index.size());
                it = index.emplace(c, i).first;
                pal.colors.push_back(
                    {GifByteType(qRed(c)), GifByteType(qGreen(c)), GifByteType(qBlue(c))});
                if (c == kClear)
                    pal.transparent = i;
            }
            pal.indices[k++] = it->second;
        }
    }
    return true;
}

// libimagequant asks for rows as it goes, from several threads at once: each is made from the
// picture in place.
void RowOf(liq_color out[], int y, int width, void* picture) {
    const auto& img = *static_cast<const QImage*>(picture);
    for (int x = 0; x < width; ++x) {
        const QRgb p = PixelAt(img, x, y);
        out[x] = {uchar(qRed(p)), uchar(qGreen(p)), uchar(qBlue(p)), uchar(qAlpha(p))};
    }
}

bool Quantised(const QImage& img, Palette& pal) {
    std::unique_ptr<liq_attr, LiqDelete> attr(liq_attr_create());
    if (!attr || liq_set_max_colors(attr.get(), 256) != LIQ_OK)
        return false;
    std::unique_ptr<liq_image, LiqDelete> image(liq_image_create_custom(
        attr.get(), RowOf, const_cast<QImage*>(&img), img.width(), img.height(), 0));
    if (!image)
        return false;
    liq_result* raw = nullptr;
    if (liq_image_quantize(image.get(), attr.get(), &raw) != LIQ_OK)
        return false;
    std::unique_ptr<liq_result, LiqDelete> result(raw);
    liq_set_dithering_level(result.get(), 1.0f);
    pal.indices.resize(size_t(img.width()) * size_t(img.height()));
    if (liq_write_remapped_image(result.get(), image.get(), pal.indices.data(),
                                 pal.indices.size()) != LIQ_OK)
        return false;
    const liq_palette* p = liq_get_palette(result.get());
    for (unsigned i = 0; i < p->count; ++i) {
        pal.colors.push_back({p->entries[i].r, p->entries[i].g, p->entries[i].b});
        if (p->entries[i].a < 128 && pal.transparent < 0)
            pal.transparent = int(i);
    }
    return true;
}

} // namespace

bool WriteGif(const QImage& source, const SavedData& data, QIODevice& out) {
    data.Rows(0);
    if (source.isNull() || source.width() > 65535 || source.height() > 65535)
        return false;
    const QImage& img = source;
    Palette pal;
    if (!ExactPalette(img, pal)) {
        pal = {};
        if (!Quantised(img, pal))
            return false;
    }
    int bits = 1;
    while ((1 << bits) < int(pal.colors.size()))
        ++bits;
    pal.colors.resize(size_t(1) << bits, GifColorType{0, 0, 0});

    int error = 0;
    GifFileType* gif = EGifOpen(&out, Write, &error);
    if (!gif)
        return false;
    // A transparent index needs a graphic control block, which needs GIF89a in the header.
    EGifSetGifVersion(gif, pal.transparent >= 0);
    bool ok = true;
    ColorMapObject* map = GifMakeMapObject(1 << bits, pal.colors.data());
    ok = map && EGifPutScreenDesc(gif, img.width(), img.height(), bits, 0, map) == GIF_OK;
    if (ok && pal.transparent >= 0) {
        GraphicsControlBlock gcb{};
        gcb.DisposalMode = DISPOSAL_UNSPECIFIED;
        gcb.TransparentColor = pal.transparent;
        GifByteType ext[4];
        const size_t n = EGifGCBToExtension(&gcb, ext);
        ok = EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, int(n), ext) == GIF_OK;
    }
    ok = ok && EGifPutImageDesc(gif, 0, 0, img.width(), img.height(), false, nullptr) == GIF_OK;
    for (int y = 0; ok && y < img.height(); ++y)
        ok = EGifPutLine(gif, pal.indices.data() + size_t(y) * size_t(img.width()), img.width()) ==
             GIF_OK;
    GifFreeMapObject(map);
    if (EGifCloseFile(gif, &error) != GIF_OK)
        ok = false;
    return ok;
}

} // namespace encoder
