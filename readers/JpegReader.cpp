#include "ByteReader.h"
#include "InOrder.h"
#include "Reader.h"
#include "handover/HandOver.h"

#include <QColorSpace>
#include <QTransform>
#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// jpeglib.h needs <cstdio> before it, and jerror.h after it.
#include <jpeglib.h>

#include <jerror.h>

namespace decoder {

using namespace imageio; // the kept formats, the hand-over

namespace {

// libjpeg reports errors by calling back; it cannot return through C++ frames, so the
// decode below keeps every object it needs alive across the jump.
struct ErrorManager {
    jpeg_error_mgr pub;
    jmp_buf jump;
    bool damaged = false;
    bool failed = false; // libjpeg's error, in pub.msg_code
    int scans = 0;       // past the limit, when not 0
};

[[noreturn]] void OnError(j_common_ptr c) {
    reinterpret_cast<ErrorManager*>(c->err)->failed = true;
    longjmp(reinterpret_cast<ErrorManager*>(c->err)->jump, 1);
}

// Data that ends early or loses its place leaves part of the picture grey: that is refused
// rather than shown as if it were the photo. Stray bytes between markers, an odd JFIF
// version, or a damaged code that the decoder recovers from at the next restart marker,
// leave the picture whole enough, as other viewers show it.
void OnMessage(j_common_ptr c, int level) {
    if (level >= 0)
        return;
    switch (c->err->msg_code) {
    case JWRN_HIT_MARKER: {
        // The data stops at a marker early. At a restart marker the decoder picks up again
        // (damaged codes before it); at the end marker the rest of the picture is missing.
        const int marker = reinterpret_cast<j_decompress_ptr>(c)->unread_marker;
        if (marker < JPEG_RST0 || marker > JPEG_RST0 + 7)
            reinterpret_cast<ErrorManager*>(c->err)->damaged = true;
        break;
    }
    case JWRN_JPEG_EOF:
    case JWRN_MUST_RESYNC:
    case JWRN_NOT_SEQUENTIAL:
    case JWRN_BOGUS_PROGRESSION:
    case JWRN_ARITH_BAD_CODE:
        reinterpret_cast<ErrorManager*>(c->err)->damaged = true;
        break;
    default:
        break;
    }
}

// A progressive file may hold any number of scans, each a pass over the whole picture,
// however few bytes it takes: the work is held to a few hundred scans, and to as many passes
// over a picture as twelve over the largest bitmap (real encoders write about ten).
constexpr double kScanWork = 12.0 * 16384 * 16384;

void OnProgress(j_common_ptr c) {
    auto* d = reinterpret_cast<j_decompress_ptr>(c);
    const double pixels = double(d->image_width) * d->image_height;
    if (d->input_scan_number > 500 || d->input_scan_number * pixels > kScanWork) {
        reinterpret_cast<ErrorManager*>(c->err)->scans = d->input_scan_number;
        longjmp(reinterpret_cast<ErrorManager*>(c->err)->jump, 1);
    }
}

// What a multi-scan decode keeps: every coefficient of every component, 2 bytes each.
double CoefficientBytes(j_decompress_ptr d) {
    double bytes = 0;
    for (int i = 0; i < d->num_components; ++i) {
        const jpeg_component_info& c = d->comp_info[i];
        const double w =
            std::ceil(double(d->image_width) * c.h_samp_factor / d->max_h_samp_factor / 8);
        const double h =
            std::ceil(double(d->image_height) * c.v_samp_factor / d->max_v_samp_factor / 8);
        bytes += w * h * 64 * 2;
    }
    return bytes;
}

// Whether the scans read so far hold every component's mean (its DC coefficient), to
// a few of its bits at least: libjpeg sets a component's bits as each scan starts, and this
// is asked once a scan is complete.
bool EveryMeanCame(j_decompress_ptr d) {
    if (!d->coef_bits)
        return false;
    for (int c = 0; c < d->num_components; ++c)
        if (d->coef_bits[c][0] < 0)
            return false;
    return true;
}

// What is kept of the metadata segments, and no more: the first EXIF block (for its
// orientation) and the pieces of one colour profile, together never more than a profile
// may take. libjpeg's own saving keeps every segment of a kind, 64 KiB each, however many a
// file holds.
struct KeptMarkers {
    std::vector<uchar> exif;
    std::vector<uchar> xmp;                  // the packet after its namespace mark
    std::vector<std::vector<uchar>> profile; // by sequence number, from 1
    size_t profileBytes = 0;
    bool profileSpoilt = false;
};

struct Decompress {
    jpeg_decompress_struct cinfo{};
    ErrorManager err;
    jpeg_progress_mgr progress{};
    KeptMarkers kept;
    Decompress() {
        cinfo.err = jpeg_std_error(&err.pub);
        err.pub.error_exit = OnError;
        err.pub.emit_message = OnMessage;
        progress.progress_monitor = OnProgress;
        jpeg_create_decompress(&cinfo);
        cinfo.progress = &progress;
        cinfo.client_data = &kept;
    }
    ~Decompress() { jpeg_destroy_decompress(&cinfo); }
    Decompress(const Decompress&) = delete;
    Decompress& operator=(const Decompress&) = delete;
};

// Reads an APP1 or APP2 segment from the memory source, which holds the whole file: kept
// when it is one of the wanted ones, else passed over. A segment cut short by the end of the
// file is damage.
boolean ReadApp(j_decompress_ptr c) {
    jpeg_source_mgr* src = c->src;
    auto& err = *reinterpret_cast<ErrorManager*>(c->err);
    if (src->bytes_in_buffer < 2) {
        err.damaged = true;
        src->skip_input_data(c, long(src->bytes_in_buffer));
        return TRUE;
    }
    const size_t length = size_t(src->next_input_byte[0]) << 8 | src->next_input_byte[1];
    if (length < 2 || src->bytes_in_buffer < length) {
        err.damaged = true;
        src->skip_input_data(c, long(src->bytes_in_buffer));
        return TRUE;
    }
    const uchar* body = src->next_input_byte + 2;
    const size_t n = length - 2;
    auto& kept = *static_cast<KeptMarkers*>(c->client_data);
    static constexpr char kIcc[] = "ICC_PROFILE"; // with its NUL, 12 bytes
    try {
        static constexpr char kXmp[] = "http://ns.adobe.com/xap/1.0/"; // with its NUL, 29
        if (c->unread_marker == JPEG_APP0 + 1 && kept.exif.empty() && n >= 6 &&
            std::memcmp(body, "Exif\0\0", 6) == 0) {
            kept.exif.assign(body, body + n);
        } else if (c->unread_marker == JPEG_APP0 + 1 && kept.xmp.empty() && n > sizeof kXmp &&
                   std::memcmp(body, kXmp, sizeof kXmp) == 0) {
            kept.xmp.assign(body + sizeof kXmp, body + n);
        } else if (c->unread_marker == JPEG_APP0 + 2 && n > 14 &&
                   std::memcmp(body, kIcc, sizeof kIcc) == 0 && !kept.profileSpoilt) {
            const int seq = body[12], count = body[13];
            if (seq == 0 || seq > count ||
                (!kept.profile.empty() && kept.profile.size() != size_t(count)) ||
                kept.profileBytes + (n - 14) > size_t(MaxIccBytes)) {
                kept.profileSpoilt = true;
            } else {
                kept.profile.resize(size_t(count));
                auto& piece = kept.profile[size_t(seq - 1)];
                if (!piece.empty())
                    kept.profileSpoilt = true; // a piece twice
                piece.assign(body + 14, body + n);
                kept.profileBytes += n - 14;
            }
        }
    } catch (const std::bad_alloc&) {
        kept.profileSpoilt = true;
    }
    src->skip_input_data(c, long(length));
    return TRUE;
}

// The profile, when every piece of it came and none twice.
QByteArray ProfileOf(const KeptMarkers& kept) {
    if (kept.profileSpoilt || kept.profile.empty())
        return {};
    QByteArray whole;
    for (const auto& piece : kept.profile) {
        if (piece.empty())
            return {};
        whole.append(reinterpret_cast<const char*>(piece.data()), qsizetype(piece.size()));
    }
    return whole;
}

// Inks as Adobe's encoders store them, inverted (255 is no ink), to the light they leave:
// each colour's share of what the black lets through. ImageMagick and Qt convert the same.
void InksToRgb(const JSAMPLE* inks, QRgb* out, int w) {
    for (int x = 0; x < w; ++x, inks += 4) {
        const int k = inks[3];
        out[x] = qRgb(k * inks[0] / 255, k * inks[1] / 255, k * inks[2] / 255);
    }
}

// Why a decode stopped, where it can tell. libjpeg-turbo 2.1 reads 8-bit JPEGs of the
// sequential and progressive processes only.
QString Why(const Decompress& d, const uchar* data, size_t size) {
    // Past the end, the source reads from an end marker of its own.
    const uchar* next = d.cinfo.src ? d.cinfo.src->next_input_byte : nullptr;
    const bool inside = next && next >= data && next <= data + size;
    const QString where = inside ? QStringLiteral("%1 バイト目付近").arg(size_t(next - data))
                                 : QStringLiteral("%1 バイトのファイルの終わり").arg(size);
    if (d.err.scans > 0)
        return QStringLiteral("JPEG のスキャンが多すぎます (%1 回を超えます)。")
            .arg(d.err.scans - 1);
    if (d.err.failed && d.err.pub.msg_code == JERR_BAD_PRECISION)
        return QStringLiteral(
                   "%1 ビットの JPEG です。このデコーダー (libjpeg-turbo 2.1) は 8 ビット"
                   "の JPEG だけを読めます。")
            .arg(d.cinfo.data_precision);
    if (d.err.failed && d.err.pub.msg_code == JERR_SOF_UNSUPPORTED)
        return QStringLiteral("%1 の JPEG です。このデコーダー (libjpeg-turbo 2.1) は読めません。")
            .arg(
                d.err.pub.msg_parm.i[0] == 0xC3
                    ? QStringLiteral("ロスレス (SOF3)")
                    : QStringLiteral("この符号化方式 (SOF%1)").arg(d.err.pub.msg_parm.i[0] - 0xC0));
    if (d.err.failed) {
        char text[JMSG_LENGTH_MAX];
        d.err.pub.format_message(
            reinterpret_cast<j_common_ptr>(const_cast<jpeg_decompress_struct*>(&d.cinfo)), text);
        return DamagedWhy("JPEG",
                          QStringLiteral("%1、libjpeg: %2").arg(where, QString::fromLatin1(text)));
    }
    if (d.err.damaged)
        return QStringLiteral("JPEG のデータが壊れているか途中で切れています (%1)。").arg(where);
    return {};
}

// Where a picture's restart markers let it be decoded in bands, each by a decoder of its own
// from the same header with a smaller height, fed the file from the band's first byte on.
// A band starts only after a marker RST7, so that the markers its decoder meets come in the
// order a whole picture's do from its start.
struct BandPlan {
    size_t heightAt = 0; // the frame header's height field
    size_t scanAt = 0;   // the scan's first byte of data
    int mcuRows = 0, mcuHeight = 0;
    std::vector<int> startRows;   // the rows of MCUs where bands may start, from 0
    std::vector<size_t> startsAt; // and where their data starts
};

uint16_t BigEndian16(const uchar* p) {
    return uint16_t(p[0] << 8 | p[1]);
}

// Where the frame's height is stored and where the scan's data starts, walking the markers
// as libjpeg does: nothing where the walk disagrees with libjpeg's.
bool FindFrame(const uchar* data, size_t size, size_t scanAt, BandPlan& plan) {
    size_t at = 2;
    bool frame = false;
    while (at + 4 <= size) {
        if (data[at] != 0xFF)
            return false;
        while (at + 1 < size && data[at + 1] == 0xFF)
            ++at; // fill bytes
        if (at + 4 > size)
            return false;
        const uchar marker = data[at + 1];
        const size_t length = BigEndian16(data + at + 2);
        if (length < 2 || at + 2 + length > size)
            return false;
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
            marker != 0xCC) {
            if (frame || length < 8)
                return false;
            frame = true;
            plan.heightAt = at + 5;
        } else if (marker == 0xDA) {
            plan.scanAt = at + 2 + length;
            return frame && plan.scanAt == scanAt;
        }
        at += 2 + length;
    }
    return false;
}

// The plan for a single-scan Huffman-coded picture at full size with restart markers at
// the starts of rows of MCUs, in at most `most` bands; none where no band but the first
// could start, or where the markers are not the ones the picture's size and interval make,
// in order.
std::optional<BandPlan> PlanBands(j_decompress_ptr d, const uchar* data, size_t size, int most) {
    if (d->restart_interval == 0 || d->progressive_mode || d->arith_code ||
        jpeg_has_multiple_scans(d) || d->comps_in_scan != d->num_components ||
        d->output_width != d->image_width || d->output_height != d->image_height)
        return std::nullopt;
    const size_t scanAt = size_t(d->src->next_input_byte - data);
    BandPlan plan;
    if (d->src->next_input_byte < data || scanAt > size || !FindFrame(data, size, scanAt, plan))
        return std::nullopt;
    const bool one = d->comps_in_scan == 1;
    const int mcuWidth = one ? 8 : 8 * d->max_h_samp_factor;
    plan.mcuHeight = one ? 8 : 8 * d->max_v_samp_factor;
    const int64_t perRow = (int64_t{d->image_width} + mcuWidth - 1) / mcuWidth;
    plan.mcuRows = int((int64_t{d->image_height} + plan.mcuHeight - 1) / plan.mcuHeight);
    const int64_t interval = d->restart_interval;
    const int64_t segments = (perRow * plan.mcuRows + interval - 1) / interval;
    // Segment i starts after marker i - 1; a band starts at one whose index is a multiple of
    // 8 and that starts a row.
    const auto startsRow = [&](int64_t i) { return i % 8 == 0 && (i * interval) % perRow == 0; };
    int64_t seen = 0;
    const uchar* p = data + scanAt;
    const uchar* const end = data + size;
    while (p + 1 < end && (p = static_cast<const uchar*>(std::memchr(p, 0xFF, size_t(end - p)))) &&
           p + 1 < end) {
        const uchar m = p[1];
        if (m == 0x00) {
            p += 2;
        } else if (m == 0xFF) {
            ++p;
        } else if (m >= 0xD0 && m <= 0xD7) {
            if (m != 0xD0 + seen % 8 || seen + 1 >= segments)
                break; // out of order, or past the last: counted below
            ++seen;
            p += 2;
            if (startsRow(seen)) {
                plan.startRows.push_back(int(seen * interval / perRow));
                plan.startsAt.push_back(size_t(p - data));
            }
        } else {
            break; // the scan's end
        }
    }
    if (seen != segments - 1 || plan.startRows.empty())
        return std::nullopt;
    plan.startRows.insert(plan.startRows.begin(), 0);
    plan.startsAt.insert(plan.startsAt.begin(), scanAt);
    // Evenly among the places a band may start, at most `most` of them.
    std::vector<int> rows;
    std::vector<size_t> at;
    const size_t places = plan.startRows.size();
    const size_t bands = std::min(places, size_t(most));
    for (size_t b = 0; b < bands; ++b) {
        const size_t i = b * places / bands;
        rows.push_back(plan.startRows[i]);
        at.push_back(plan.startsAt[i]);
    }
    plan.startRows = std::move(rows);
    plan.startsAt = std::move(at);
    return plan;
}

// The plan for a picture of a quarter of a megapixel or more (below that, starting the
// threads costs about what they save), where there is more than one core.
std::optional<BandPlan> PlanFor(j_decompress_ptr d, const uchar* data, size_t size) {
    const int threads = DecodeThreads();
    if (threads < 2 || int64_t{d->image_width} * d->image_height < (int64_t{1} << 18))
        return std::nullopt;
    // Two bands a core, for the cores to finish together; a band costs a row of MCUs more.
    return PlanBands(d, data, size, 2 * threads);
}

// A source of pieces of memory one after another, and an end marker after them, as the
// memory source gives past its end.
struct PiecedSource {
    jpeg_source_mgr pub{};
    struct Piece {
        const uchar* at;
        size_t bytes;
    };
    std::vector<Piece> pieces;
    size_t next = 0;
};

boolean FillPiece(j_decompress_ptr c) {
    auto* s = reinterpret_cast<PiecedSource*>(c->src);
    while (s->next < s->pieces.size() && s->pieces[s->next].bytes == 0)
        ++s->next;
    if (s->next == s->pieces.size()) {
        static const uchar kEnd[2] = {0xFF, JPEG_EOI};
        WARNMS(c, JWRN_JPEG_EOF);
        s->pub.next_input_byte = kEnd;
        s->pub.bytes_in_buffer = 2;
        return TRUE;
    }
    s->pub.next_input_byte = s->pieces[s->next].at;
    s->pub.bytes_in_buffer = s->pieces[s->next].bytes;
    ++s->next;
    return TRUE;
}

void SkipPieces(j_decompress_ptr c, long bytes) {
    jpeg_source_mgr* s = c->src;
    while (bytes > 0 && size_t(bytes) > s->bytes_in_buffer) {
        bytes -= long(s->bytes_in_buffer);
        FillPiece(c);
    }
    if (bytes > 0) {
        s->next_input_byte += bytes;
        s->bytes_in_buffer -= size_t(bytes);
    }
}

void NoSource(j_decompress_ptr) {}

// One band's decode: the rows it owns written into the picture, the rest (its first, which
// lacks the chroma above it, and those of the row of MCUs below it, decoded for the chroma
// its last rows upsample from) into a scratch row. Why it failed, where it did.
QString DecodeBand(const uchar* data, size_t size, const BandPlan& plan, size_t band, QImage& image,
                   std::vector<JSAMPLE>& scratch) {
    const int h = image.height();
    const bool last = band + 1 == plan.startRows.size();
    const int top = plan.startRows[band] * plan.mcuHeight;
    const int below = last ? h : plan.startRows[band + 1] * plan.mcuHeight; // first not owned
    const int height = last ? h - top : std::min(h, below + plan.mcuHeight) - top;
    const uchar tall[2] = {uchar(height >> 8), uchar(height & 0xFF)};
    std::vector<JSAMPROW> rows(size_t(height), scratch.data());
    const int past = last ? h : below + 1;
    for (int y = band == 0 ? top : top + 1; y < past; ++y)
        rows[size_t(y - top)] = image.scanLine(y);
    PiecedSource source;
    source.pub.init_source = NoSource;
    source.pub.fill_input_buffer = FillPiece;
    source.pub.skip_input_data = SkipPieces;
    source.pub.resync_to_restart = jpeg_resync_to_restart;
    source.pub.term_source = NoSource;
    source.pieces = {{data, plan.heightAt},
                     {tall, 2},
                     {data + plan.heightAt + 2, plan.scanAt - plan.heightAt - 2},
                     {data + plan.startsAt[band], size - plan.startsAt[band]}};
    Decompress d;
    // Nothing below constructs or destroys a C++ object between here and a jump back.
    if (setjmp(d.err.jump))
        return Why(d, data, size);
    d.cinfo.src = &source.pub;
    jpeg_read_header(&d.cinfo, TRUE);
    d.cinfo.out_color_space = JCS_EXT_BGRX;
    jpeg_start_decompress(&d.cinfo);
    while (d.cinfo.output_scanline < d.cinfo.output_height && !d.err.damaged)
        if (jpeg_read_scanlines(&d.cinfo, rows.data() + d.cinfo.output_scanline,
                                d.cinfo.output_height - d.cinfo.output_scanline) == 0)
            break;
    if (d.err.damaged || d.cinfo.output_scanline < d.cinfo.output_height)
        return Why(d, data, size);
    if (last)
        jpeg_finish_decompress(&d.cinfo);
    return d.err.damaged ? Why(d, data, size) : QString();
}

// A failed band's reason, never empty.
QString BandWhy(QString why) {
    return why.isEmpty() ? DamagedWhy("JPEG") : why;
}

// The bands on every core, their rows told as every band above them is done. False once why
// it failed is said.
bool BandsOnEveryCore(const BandPlan& plan, const uchar* data, size_t size, QImage& image,
                      const RowsDecoded& rowsDone, bool tells, Budget& budget) {
    const int threads = DecodeThreads();
    const size_t bands = plan.startRows.size();
    std::vector<QString> why(bands);
    std::vector<std::vector<JSAMPLE>> scratch(size_t(threads),
                                              std::vector<JSAMPLE>(size_t(image.width()) * 4));
    const bool whole = InOrderOnEveryCore(
        bands, threads,
        [&](size_t k, int thread) {
            why[k] = DecodeBand(data, size, plan, k, image, scratch[size_t(thread)]);
            return why[k].isNull();
        },
        [&](size_t done) {
            if (tells)
                rowsDone(done == bands ? image.height() : plan.startRows[done] * plan.mcuHeight,
                         RowsAre::Released);
        });
    if (whole)
        return true;
    for (QString& said : why)
        if (!said.isNull()) {
            budget.Say(BandWhy(std::move(said)));
            break;
        }
    return false;
}

// The whole picture, or (`smallest`) an eighth a side, a preview at a fraction of the cost.
// The pixels go where the source's allocator says, and its listener hears of them.
class JpegReading : public Reading {
public:
    JpegReading(const Source& s, bool smallest) : s_(s), smallest_(smallest) {}

    std::optional<Header> ReadHeader(Budget& budget) override {
        // Nothing below constructs or destroys a C++ object between here and a jump back.
        if (setjmp(d_.err.jump)) {
            Fail(budget);
            return std::nullopt;
        }
        jpeg_mem_src(&d_.cinfo, s_.data, static_cast<unsigned long>(s_.size));
        jpeg_set_marker_processor(&d_.cinfo, JPEG_APP0 + 1, ReadApp);
        jpeg_set_marker_processor(&d_.cinfo, JPEG_APP0 + 2, ReadApp);
        jpeg_read_header(&d_.cinfo, TRUE);
        // CMYK and YCCK (libjpeg turns the latter into CMYK) with the same limits and
        // scaling; anything else to RGB32 in memory, with no conversion afterwards.
        printed_ = d_.cinfo.jpeg_color_space == JCS_CMYK || d_.cinfo.jpeg_color_space == JCS_YCCK;
        d_.cinfo.out_color_space = printed_ ? JCS_CMYK : JCS_EXT_BGRX;
        // The largest of the decoder's eighths that fits: a huge JPEG is never decoded in
        // full.
        const int maxSide = budget.MaxSide();
        d_.cinfo.scale_denom = 8;
        for (d_.cinfo.scale_num = smallest_ ? 1 : 8; d_.cinfo.scale_num > 1; --d_.cinfo.scale_num) {
            jpeg_calc_output_dimensions(&d_.cinfo);
            if (int(d_.cinfo.output_width) <= maxSide && int(d_.cinfo.output_height) <= maxSide)
                break;
        }
        jpeg_calc_output_dimensions(&d_.cinfo);
        Header h;
        // Claimed as the size it decodes at: the decoder never computes the others' pixels.
        h.size = h.out = QSize(int(d_.cinfo.output_width), int(d_.cinfo.output_height));
        if (d_.kept.exif.size() > 6 && std::memcmp(d_.kept.exif.data(), "Exif\0\0", 6) == 0)
            h.camera = QByteArray(reinterpret_cast<const char*>(d_.kept.exif.data()) + 6,
                                  qsizetype(d_.kept.exif.size() - 6));
        h.orientation = ExifOrientation(h.camera);
        h.xmp = QByteArray(reinterpret_cast<const char*>(d_.kept.xmp.data()),
                           qsizetype(d_.kept.xmp.size()));
        h.profile = ProfileOf(d_.kept);
        // The picture, a turned copy where the orientation turns it, and for more than one
        // scan every coefficient of the picture as stored.
        const double coefficients =
            jpeg_has_multiple_scans(&d_.cinfo) ? CoefficientBytes(&d_.cinfo) : 0.0;
        const double need =
            double(PictureBytes(h.out, false)) * (h.orientation == 1 ? 1 : 2) + coefficients;
        h.need = need > double(INT64_MAX / 2) ? INT64_MAX : int64_t(need);
        return h;
    }

    QImage Decode(const Header& header, Budget& budget) override {
        if (setjmp(d_.err.jump)) {
            Fail(budget);
            return {};
        }
        const int w = header.out.width(), h = header.out.height();
        // Held to what was admitted by libjpeg as well, which has no backing store to spill
        // to: an eighth of a progressive file holds every coefficient of the whole, far more
        // than the cap of so small a picture.
        d_.cinfo.mem->max_memory_to_use =
            long(std::max(budget.Granted(), Budget::Cap(header.out, false)));
        if (!printed_ && !smallest_)
            plan_ = PlanFor(&d_.cinfo, s_.data, s_.size);
        image_ = s_.allocate(w, h, QImage::Format_RGB32, plan_ ? Writers::Many : Writers::One);
        if (image_.isNull() || image_.size() != header.out ||
            image_.format() != QImage::Format_RGB32)
            longjmp(d_.err.jump, 1);
        rows_.resize(size_t(h));
        for (int y = 0; y < h; ++y)
            rows_[size_t(y)] = image_.scanLine(y);
        if (printed_)
            inks_.resize(size_t(w) * 4);
        // libjpeg writes each output row once and never reads it: once handed over, a row's
        // memory may go. A picture still to be turned tells none: they would show unturned,
        // and the turn reads them again.
        const bool tells = s_.rowsDone && header.orientation == 1;
        if (plan_) {
            if (!BandsOnEveryCore(*plan_, s_.data, s_.size, image_, s_.rowsDone, tells, budget))
                image_ = QImage();
            return std::move(image_);
        }
        // A progressive preview from the first scans that give every component its mean:
        // at an eighth a side that is all a preview shows, and the rest of the file waits.
        const bool firstScans = smallest_ && jpeg_has_multiple_scans(&d_.cinfo);
        d_.cinfo.buffered_image = firstScans;
        jpeg_start_decompress(&d_.cinfo);
        if (firstScans) {
            while (!d_.err.damaged && !jpeg_input_complete(&d_.cinfo)) {
                const int got = jpeg_consume_input(&d_.cinfo);
                if ((got == JPEG_SCAN_COMPLETED && EveryMeanCame(&d_.cinfo)) ||
                    got == JPEG_REACHED_EOI || got == JPEG_SUSPENDED)
                    break;
            }
            if (d_.err.damaged || !EveryMeanCame(&d_.cinfo))
                longjmp(d_.err.jump, 1);
            jpeg_start_output(&d_.cinfo, d_.cinfo.input_scan_number);
        }
        while (d_.cinfo.output_scanline < d_.cinfo.output_height && !d_.err.damaged) {
            const int y = int(d_.cinfo.output_scanline);
            if (printed_) {
                JSAMPROW row = inks_.data();
                if (jpeg_read_scanlines(&d_.cinfo, &row, 1) == 0)
                    break;
                InksToRgb(inks_.data(), reinterpret_cast<QRgb*>(image_.scanLine(y)), w);
            } else if (jpeg_read_scanlines(&d_.cinfo, rows_.data() + y,
                                           d_.cinfo.output_height - d_.cinfo.output_scanline) ==
                       0) {
                break;
            }
            if (tells && !d_.err.damaged)
                s_.rowsDone(int(d_.cinfo.output_scanline), RowsAre::Released);
        }
        if (d_.err.damaged || d_.cinfo.output_scanline < d_.cinfo.output_height)
            longjmp(d_.err.jump, 1);
        if (firstScans)
            return std::move(image_); // the later scans are the full picture's
        jpeg_finish_decompress(&d_.cinfo);
        if (d_.err.damaged)
            longjmp(d_.err.jump, 1);
        return std::move(image_);
    }

private:
    void Fail(Budget& budget) {
        if (const QString why = Why(d_, s_.data, s_.size); !why.isEmpty())
            budget.Say(why);
        image_ = QImage();
    }

    const Source& s_;
    const bool smallest_;
    Decompress d_;
    bool printed_ = false;
    // Members, not locals: they stay whole across libjpeg's jumps.
    QImage image_;
    std::vector<JSAMPROW> rows_;
    std::vector<JSAMPLE> inks_;    // one row of CMYK, for pictures printed in inks
    std::optional<BandPlan> plan_; // where the picture decodes in bands
};

} // namespace

int JpegBands(const uchar* data, size_t size) {
    Decompress d;
    if (setjmp(d.err.jump))
        return 0;
    jpeg_mem_src(&d.cinfo, data, static_cast<unsigned long>(size));
    jpeg_read_header(&d.cinfo, TRUE);
    jpeg_calc_output_dimensions(&d.cinfo);
    const std::optional<BandPlan> plan = PlanFor(&d.cinfo, data, size);
    return plan ? int(plan->startRows.size()) : 0;
}

const Reader kJpegReader = {
    "JPEG",
    [](const uchar* d, size_t n) { return n >= 3 && std::memcmp(d, "\xFF\xD8\xFF", 3) == 0; },
    [](const Source& s) -> std::unique_ptr<Reading> {
        return std::make_unique<JpegReading>(s, false);
    },
    [](const Source& s) -> std::unique_ptr<Reading> {
        return std::make_unique<JpegReading>(s, true);
    }};

} // namespace decoder
