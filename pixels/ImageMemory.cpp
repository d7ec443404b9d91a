#include "ImageMemory.h"

#include <cstdint>
#include <mutex>
#include <new>
#include <sys/mman.h>

namespace imageio {

namespace {

constexpr size_t kHuge = size_t{2} << 20;
// Smaller images come from the ordinary allocator: huge pages would waste most of one.
constexpr size_t kLarge = size_t{8} << 20;

struct Block {
    void* at;
    size_t size;
};

// One block kept for reuse: a photo's worth of memory held idle at most.
std::mutex spareLock;
Block spare{nullptr, 0};

void Release(void* info) {
    auto* b = static_cast<Block*>(info);
    Block old{nullptr, 0};
    {
        const std::lock_guard<std::mutex> hold(spareLock);
        old = spare;
        spare = *b;
    }
    if (old.at)
        ::munmap(old.at, old.size);
    delete b;
}

void* Map(size_t& size) {
    {
        // Reused when it is the right size or somewhat larger.
        const std::lock_guard<std::mutex> hold(spareLock);
        if (spare.at && spare.size >= size && spare.size - size <= spare.size / 4) {
            void* at = spare.at;
            size = spare.size;
            spare = {nullptr, 0};
            return at;
        }
    }
    // Aligned to a huge page, so every 2 MiB of it can be one.
    void* raw =
        ::mmap(nullptr, size + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED)
        return nullptr;
    const auto start = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t aligned = (start + kHuge - 1) & ~(kHuge - 1);
    if (aligned > start)
        ::munmap(raw, aligned - start);
    const uintptr_t end = start + size + kHuge;
    if (end > aligned + size)
        ::munmap(reinterpret_cast<void*>(aligned + size), end - (aligned + size));
    void* at = reinterpret_cast<void*>(aligned);
    (void)::madvise(at, size, MADV_HUGEPAGE); // refused where huge pages are off: fine
    return at;
}

// Huge-page memory for `bytes`, or null when it is too small to be worth it or there is none
// (`failed` tells which).
Block* NewBlock(size_t bytes, bool& failed) {
    failed = false;
    if (bytes < kLarge)
        return nullptr;
    size_t mapped = (bytes + kHuge - 1) / kHuge * kHuge;
    void* at = Map(mapped);
    failed = !at;
    return at ? new Block{at, mapped} : nullptr;
}

} // namespace

QImage NewImage(QSize size, QImage::Format format) {
    const int depth = QImage::toPixelFormat(format).bitsPerPixel();
    if (size.isEmpty() || depth % 8 != 0)
        return QImage(size, format);
    const int64_t bpl = (int64_t{size.width()} * (depth / 8) + 3) / 4 * 4;
    bool failed = false;
    Block* block = NewBlock(size_t(bpl * size.height()), failed);
    if (!block)
        return failed ? QImage() : QImage(size, format);
    return QImage(static_cast<uchar*>(block->at), size.width(), size.height(), qsizetype(bpl),
                  format, Release, block);
}

std::shared_ptr<unsigned char[]> NewBuffer(size_t bytes) {
    bool failed = false;
    Block* block = NewBlock(bytes, failed);
    if (failed)
        return nullptr;
    if (!block)
        return std::shared_ptr<unsigned char[]>(
            new (std::nothrow) unsigned char[bytes ? bytes : 1]);
    // Not kept for reuse: a file's worth would push out a photo's.
    return std::shared_ptr<unsigned char[]>(static_cast<unsigned char*>(block->at),
                                            [block](unsigned char*) {
                                                ::munmap(block->at, block->size);
                                                delete block;
                                            });
}

} // namespace imageio
