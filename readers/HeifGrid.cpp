#include "HeifGrid.h"

#include "ByteReader.h"

#include <algorithm>
#include <functional>
#include <utility>

namespace decoder {

namespace {

constexpr uint32_t Fourcc(const char (&s)[5]) {
    return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 |
           uint32_t(uint8_t(s[2])) << 8 | uint32_t(uint8_t(s[3]));
}

// A box: its type, where its contents start, and where it ends.
struct Box {
    uint32_t type = 0;
    size_t body = 0, end = 0;
    // Whether `n` bytes from `at` lie inside it.
    bool Holds(size_t at, size_t n) const { return at >= body && at <= end && end - at >= n; }
};

// The box at `at`, where it lies wholly before `end`.
std::optional<Box> BoxAt(const ByteReader& r, size_t at, size_t end) {
    if (end > r.Size() || at > end || end - at < 8)
        return std::nullopt;
    uint64_t size = r.U32(at);
    size_t header = 8;
    if (size == 1) {
        if (end - at < 16)
            return std::nullopt;
        size = uint64_t{r.U32(at + 8)} << 32 | r.U32(at + 12);
        header = 16;
    } else if (size == 0) {
        size = end - at; // to the end of the one around it
    }
    if (size < header || size > end - at)
        return std::nullopt;
    return Box{r.U32(at + 4), at + header, at + size_t(size)};
}

// Each box from `from` to `end`, until `each` says no more; false where one does not fit.
bool EachBox(const ByteReader& r, size_t from, size_t end,
             const std::function<bool(const Box&)>& each) {
    for (size_t at = from; at < end;) {
        const std::optional<Box> box = BoxAt(r, at, end);
        if (!box)
            return false;
        if (!each(*box))
            return true;
        at = box->end;
    }
    return true;
}

struct Item {
    uint32_t id = 0, type = 0;
    size_t flags = 0; // the flags' last byte, whose lowest bit hides the item
    bool hidden = false;
};

} // namespace

std::optional<GridTiles> FindGridTiles(const uchar* data, size_t size) {
    const ByteReader r(data, size, ByteReader::Order::Big);
    std::optional<Box> meta;
    if (!EachBox(r, 0, size,
                 [&](const Box& b) {
                     if (b.type == Fourcc("meta"))
                         meta = b;
                     return !meta;
                 }) ||
        !meta || !meta->Holds(meta->body, 4))
        return std::nullopt;

    std::optional<uint32_t> primary;
    std::vector<Item> items;
    struct Reference {
        uint32_t from;
        std::vector<uint32_t> to;
    };
    std::vector<Reference> grids; // every 'dimg' reference
    std::optional<Box> ipco, ipma;
    // Where a box repeats, only the first counts, as libheif takes them.
    bool seenPitm = false, seenIinf = false, seenIref = false, seenIprp = false;
    const auto first = [](bool& seen) { return !std::exchange(seen, true); };
    const auto readId = [&](size_t at, bool wide) { return wide ? r.U32(at) : r.U16(at); };
    const bool whole = EachBox(r, meta->body + 4, meta->end, [&](const Box& b) {
        const uint8_t version = r.U8(b.body);
        if (b.type == Fourcc("pitm") && first(seenPitm)) {
            if (b.Holds(b.body, version ? 8 : 6))
                primary = readId(b.body + 4, version != 0);
        } else if (b.type == Fourcc("iinf") && first(seenIinf) &&
                   b.Holds(b.body, version ? 8 : 6)) {
            EachBox(r, b.body + (version ? 8 : 6), b.end, [&](const Box& e) {
                const uint8_t v = r.U8(e.body);
                const size_t idBytes = v == 2 ? 2 : 4;
                if (e.type == Fourcc("infe") && v >= 2 && e.Holds(e.body, 4 + idBytes + 6))
                    items.push_back({readId(e.body + 4, v != 2), r.U32(e.body + 4 + idBytes + 2),
                                     e.body + 3, (r.U8(e.body + 3) & 1) != 0});
                return true;
            });
        } else if (b.type == Fourcc("iref") && first(seenIref) && b.Holds(b.body, 4)) {
            const size_t idBytes = version ? 4 : 2;
            EachBox(r, b.body + 4, b.end, [&](const Box& ref) {
                if (ref.type != Fourcc("dimg") || !ref.Holds(ref.body, idBytes + 2))
                    return true;
                const size_t count = r.U16(ref.body + idBytes);
                if (!ref.Holds(ref.body + idBytes + 2, count * idBytes))
                    return true;
                Reference g{readId(ref.body, idBytes == 4), {}};
                for (size_t i = 0; i < count; ++i)
                    g.to.push_back(readId(ref.body + idBytes + 2 + i * idBytes, idBytes == 4));
                grids.push_back(std::move(g));
                return true;
            });
        } else if (b.type == Fourcc("iprp") && first(seenIprp)) {
            EachBox(r, b.body, b.end, [&](const Box& p) {
                if (p.type == Fourcc("ipco") && !ipco)
                    ipco = p;
                else if (p.type == Fourcc("ipma") && !ipma)
                    ipma = p;
                return true;
            });
        }
        return true;
    });
    if (!whole || !primary || !ipco || !ipma)
        return std::nullopt;
    // By id, for a file of many items.
    std::stable_sort(items.begin(), items.end(),
                     [](const Item& a, const Item& b) { return a.id < b.id; });
    const auto itemOf = [&](uint32_t id) -> const Item* {
        const auto it = std::lower_bound(items.begin(), items.end(), id,
                                         [](const Item& i, uint32_t v) { return i.id < v; });
        return it == items.end() || it->id != id ? nullptr : &*it;
    };
    const Item* grid = itemOf(*primary);
    if (!grid || grid->type != Fourcc("grid") ||
        std::count_if(grids.begin(), grids.end(),
                      [&](const Reference& g) { return g.from == *primary; }) != 1)
        return std::nullopt;
    const Reference& tiles = *std::find_if(grids.begin(), grids.end(),
                                           [&](const Reference& g) { return g.from == *primary; });
    if (tiles.to.size() < 2 || tiles.to.size() > kMostGridTiles)
        return std::nullopt;

    // The grid's properties, by their places in 'ipco' (from 1).
    std::vector<uint16_t> places;
    {
        if (!ipma->Holds(ipma->body, 8))
            return std::nullopt;
        const uint8_t version = r.U8(ipma->body);
        const bool wideIndex = r.U8(ipma->body + 3) & 1;
        const uint32_t entries = r.U32(ipma->body + 4);
        size_t at = ipma->body + 8;
        bool listed = false; // an item listed again has the properties of its first entry
        for (uint32_t e = 0; e < entries; ++e) {
            const size_t idBytes = version < 1 ? 2 : 4;
            if (!ipma->Holds(at, idBytes + 1))
                return std::nullopt;
            const uint32_t id = readId(at, idBytes == 4);
            const size_t count = r.U8(at + idBytes);
            at += idBytes + 1;
            const size_t each = wideIndex ? 2 : 1;
            if (!ipma->Holds(at, count * each))
                return std::nullopt;
            const bool mine = id == *primary && !listed;
            listed = listed || id == *primary;
            for (size_t i = 0; i < count && mine; ++i)
                places.push_back(wideIndex ? uint16_t(r.U16(at + 2 * i) & 0x7FFF)
                                           : uint16_t(r.U8(at + i) & 0x7F));
            at += count * each;
        }
    }
    // The turns and mirrors the grid names, in their order, as libheif applies them: summed
    // up as a left-right mirror or none, then `turns` quarter turns anticlockwise. A crop is
    // left to libheif.
    std::vector<Box> properties;
    if (!EachBox(r, ipco->body, ipco->end, [&](const Box& p) {
            properties.push_back(p);
            return true;
        }))
        return std::nullopt;
    int turns = 0, mirrored = 0;
    for (const uint16_t place : places) {
        if (place == 0 || place > properties.size())
            continue; // no property, as libheif takes it
        const Box& p = properties[place - 1];
        if (p.type == Fourcc("clap") ||
            ((p.type == Fourcc("irot") || p.type == Fourcc("imir")) && !p.Holds(p.body, 1)))
            return std::nullopt;
        if (p.type == Fourcc("irot")) {
            turns = (turns + (r.U8(p.body) & 3)) % 4;
        } else if (p.type == Fourcc("imir")) {
            // libheif 1.15 mirrors left to right where the axis' bit is set, else top to
            // bottom: a left-right mirror turned a half.
            turns = (4 - turns + ((r.U8(p.body) & 1) ? 0 : 2)) % 4;
            mirrored ^= 1;
        }
    }
    // EXIF's number for the same: mirrored left to right, then turned.
    static constexpr int kOrientation[2][4] = {{1, 8, 3, 6}, {2, 5, 4, 7}};

    GridTiles found;
    found.orientation = kOrientation[mirrored][turns];
    for (const uint32_t id : tiles.to) {
        const Item* tile = itemOf(id);
        if (!tile || tile->type != Fourcc("hvc1"))
            return std::nullopt;
        found.ids.push_back(id);
        if (tile->hidden)
            found.hiddenFlags.push_back(tile->flags);
    }
    std::sort(found.hiddenFlags.begin(), found.hiddenFlags.end());
    found.hiddenFlags.erase(std::unique(found.hiddenFlags.begin(), found.hiddenFlags.end()),
                            found.hiddenFlags.end());
    return found;
}

} // namespace decoder
