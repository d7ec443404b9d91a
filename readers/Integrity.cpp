/*
 * Inspects BMP, icon, GIF and WebP bytes without decoding pixels, to tell whether the structure
 * fits in the data or how large the picture is. The checks are independent of each other and keep
 * nothing between calls; each takes the data as a pointer and a length. BMP, icon and WebP fields
 * are read at fixed offsets, while GIF records are walked by giflib, fed from memory through a
 * small cursor.
 */
#include "ByteReader.h"
#include "Reader.h"

#include <cstring>
#include <gif_lib.h>

namespace decoder {

using namespace imageio; // the kept formats, the hand-over

namespace {

// The cursor giflib reads through; it borrows the bytes and must outlive the open GIF handle.
struct GifBytes {
    const uchar* data;
    size_t size;
    size_t pos = 0;
};

int ReadGif(GifFileType* gif, GifByteType* out, int n) {
    auto* r = static_cast<GifBytes*>(gif->UserData);
    // A negative request counts as 0, and pos never passes size, so the subtraction cannot wrap. A
    // count shorter than asked tells giflib that the data ran out.
    const size_t take = std::min(size_t(std::max(n, 0)), r->size - r->pos);
    std::memcpy(out, r->data + r->pos, take);
    r->pos += take;
    return int(take);
}

} // namespace

bool BmpLooksWhole(const uchar* d, size_t n) {
    const ByteReader r(d, n);
    if (n < 26)
        return false;
    const uint32_t offBits = r.U32(10), headerSize = r.U32(14);
    int64_t w, h;
    uint32_t bpp, compression = 0;
    // The 12-byte header stores 16-bit sizes; the longer ones store signed 32-bit sizes.
    if (headerSize == 12) {
        w = r.U16(18);
        h = r.U16(20);
        bpp = r.U16(24);
    } else {
        if (n < 34)
            return false;
        w = int32_t(r.U32(18));
        h = int32_t(r.U32(22));
        bpp = r.U16(28);
        compression = r.U32(30);
    }
    if (w <= 0 || h == 0 || bpp == 0 || bpp > 64 || offBits >= n)
        return false;
    // A negative height marks rows stored top down; in 64 bits even the lowest 32-bit value can be
    // negated.
    const uint64_t rowsTall = uint64_t(h < 0 ? -h : h);
    if (compression == 1 || compression == 2) {
        // Run-length rows: even skipping 255 rows per 4-byte delta, the data must reach
        // the last row.
        return uint64_t(n - offBits) * 64 >= rowsTall;
    }
    // Uncompressed rows have a size to check; the decoder judges the other kinds.
    if (compression != 0 && compression != 3 && compression != 6)
        return true;
    // Rows are padded to 4 bytes: 3 pixels at 24 bits are 72 bits, which round up to 12 bytes. Two
    // such rows at offset 54 need 78 bytes.
    const uint64_t rowBytes = (uint64_t(w) * bpp + 31) / 32 * 4;
    const uint64_t need = uint64_t(offBits) + rowBytes * rowsTall;
    return need <= n;
}

QByteArray BmpWithPlainHeader(const uchar* d, size_t n) {
    // A 56-byte header is the 40-byte one with its four masks inside: read as the 40-byte
    // kind, the masks follow it where a reader looks for them.
    if (n < 34 || ByteReader(d, n).U32(14) != 56)
        return {};
    QByteArray copy(reinterpret_cast<const char*>(d), qsizetype(n));
    // The size field is little-endian and held 56, so changing its low byte is enough.
    copy[14] = 40;
    return copy;
}

bool IconDirectoryLooksRight(const uchar* d, size_t n) {
    const ByteReader r(d, n);
    const uint16_t count = r.U16(4);
    if (count == 0 || r.U8(9) != 0) // the first entry's reserved byte
        return false;
    const uint32_t bytes = r.U32(14), offset = r.U32(18);
    // Picture data must start after the 6-byte header and 16 bytes per entry, so at 38 or later
    // for two entries. Testing offset < n first keeps n - offset from wrapping.
    return bytes > 0 && offset >= 6 + 16u * count && offset < n && n - offset >= bytes;
}

// Holds every entry to the bounds that the directory check applies to the first alone.
bool IconEntriesLookRight(const uchar* d, size_t n) {
    const ByteReader r(d, n);
    const uint32_t count = r.U16(4);
    if (count == 0 || !r.Has(6, 16 * size_t(count)))
        return false;
    for (uint32_t i = 0; i < count; ++i) {
        const size_t e = 6 + 16 * size_t(i);
        const uint32_t bytes = r.U32(e + 8), offset = r.U32(e + 12);
        if (bytes == 0 || offset < 6 + 16 * count || offset >= n || n - offset < bytes)
            return false;
    }
    return true;
}

bool GifLooksWhole(const uchar* d, size_t n) {
    GifBytes r{d, n};
    int error = 0;
    GifFileType* gif = DGifOpen(&r, ReadGif, &error);
    if (!gif)
        return false;
    int images = 0;
    bool ok = true;
    while (ok) {
        GifRecordType type;
        if (DGifGetRecordType(gif, &type) != GIF_OK) {
            ok = images > 0; // a missing trailer after whole images is forgiven
            break;
        }
        if (type == TERMINATE_RECORD_TYPE)
            break;
        if (type == IMAGE_DESC_RECORD_TYPE) {
            if (DGifGetImageDesc(gif) != GIF_OK || gif->Image.Width <= 0 ||
                gif->Image.Height <= 0) {
                ok = false;
                break;
            }
            // The compressed blocks are walked, not decoded: cheap whatever the frame claims.
            int codeSize = 0;
            GifByteType* block = nullptr;
            // giflib hands back a null block at the end of the data, which ends the walk; a failed
            // read clears ok and ends both loops.
            ok = DGifGetCode(gif, &codeSize, &block) == GIF_OK;
            while (ok && block)
                ok = DGifGetCodeNext(gif, &block) == GIF_OK;
            // Adds 1 only when the image's blocks were walked to their end.
            images += ok;
        } else if (type == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* ext = nullptr;
            ok = DGifGetExtension(gif, &code, &ext) == GIF_OK;
            while (ok && ext)
                ok = DGifGetExtensionNext(gif, &ext) == GIF_OK;
        }
    }
    DGifCloseFile(gif, &error);
    return ok && images > 0;
}

std::optional<QSize> WebpCanvas(const uchar* d, size_t n) {
    const ByteReader r(d, n);
    // 30 bytes cover the furthest field read below, at offsets 28 and 29.
    if (n < 30 || std::memcmp(d, "RIFF", 4) != 0 || std::memcmp(d + 8, "WEBP", 4) != 0)
        return std::nullopt;
    const uchar* chunk = d + 12;
    if (std::memcmp(chunk, "VP8X", 4) == 0) {
        // The extended header stores each side less one in 24 bits: bytes 7F 07 00 give 1919, so
        // 1920 pixels.
        auto u24 = [&](size_t o) { return r.U8(o) | r.U8(o + 1) << 8 | r.U8(o + 2) << 16; };
        return QSize(u24(24) + 1, u24(27) + 1);
    }
    if (std::memcmp(chunk, "VP8 ", 4) == 0) {
        if (r.U8(23) != 0x9D || r.U8(24) != 0x01 || r.U8(25) != 0x2A)
            return std::nullopt;
        // The low 14 bits are the size; the top two hold a scaling hint.
        return QSize(r.U16(26) & 0x3FFF, r.U16(28) & 0x3FFF);
    }
    if (std::memcmp(chunk, "VP8L", 4) == 0) {
        if (r.U8(20) != 0x2F)
            return std::nullopt;
        const uint32_t bits = r.U32(21);
        // Both sides are packed less one, 14 bits each, width lowest.
        return QSize(int(bits & 0x3FFF) + 1, int(bits >> 14 & 0x3FFF) + 1);
    }
    return std::nullopt;
}

} // namespace decoder
