#pragma once

#include <QtEndian>
#include <cstddef>
#include <cstdint>

namespace decoder {

// Integers at offsets into a byte range, little- or big-endian. Nothing outside the range is
// ever read: a value that does not lie wholly inside reads as 0, so a header's checks may
// trust any offset it finds in the file.
class ByteReader {
public:
    enum class Order { Little, Big };
    ByteReader(const uchar* data, size_t size, Order order = Order::Little)
        : data_(data), size_(size), order_(order) {}

    size_t Size() const { return size_; }
    // Whether `n` bytes from `offset` lie inside.
    bool Has(size_t offset, size_t n) const { return offset <= size_ && size_ - offset >= n; }
    uint8_t U8(size_t o) const { return Has(o, 1) ? data_[o] : 0; }
    uint16_t U16(size_t o) const { return Read<uint16_t>(o); }
    uint32_t U32(size_t o) const { return Read<uint32_t>(o); }

private:
    template <typename T> T Read(size_t o) const {
        if (!Has(o, sizeof(T)))
            return 0;
        return order_ == Order::Little ? qFromLittleEndian<T>(data_ + o)
                                       : qFromBigEndian<T>(data_ + o);
    }

    const uchar* data_;
    size_t size_;
    Order order_;
};

} // namespace decoder
