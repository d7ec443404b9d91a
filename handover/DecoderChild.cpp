/*
 * Receives one decode request over a socket on descriptor 0 and writes the answer into a memory
 * file. AwaitRequest turns a single message into the fixed descriptors and a DecodeRequest.
 * DecodedWriter then fills the file behind its descriptor: WriteRows may place rows early, and
 * Write adds the remaining rows, the data after the pixels and the header. Both compute a row's
 * place from bytesPerLine, so early rows must use the stride of the image given to Write.
 * WriteFailure puts a reason at the start of the file instead.
 */
#include "DecoderChild.h"

#include "pixels/PhotoData.h"

#include <QColorSpace>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace imageio {

namespace {

bool WriteAll(int fd, const void* data, size_t n, off_t at) {
    const auto* p = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t w = ::pwrite(fd, p, n, at);
        if (w < 0 && errno == EINTR)
            continue;
        // A write of zero bytes counts as failure too, since going round again might never end.
        if (w <= 0)
            return false;
        p += w;
        n -= size_t(w);
        at += w;
    }
    return true;
}

} // namespace

std::optional<DecodeRequest> AwaitRequest() {
    RequestHead head{};
    std::vector<char> path(kRequestPathBytes);
    // The fixed head lands in its struct and whatever follows it in the path buffer, so the path's
    // length is known only from the byte count received.
    iovec parts[2] = {{&head, sizeof head}, {path.data(), path.size()}};
    int fds[4];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof fds)];
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = 2;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do
        n = ::recvmsg(0, &msg, MSG_CMSG_CLOEXEC);
    while (n < 0 && errno == EINTR);
    const cmsghdr* c = n > 0 ? CMSG_FIRSTHDR(&msg) : nullptr;
    // Exactly four descriptors must have come: fewer change cmsg_len, and more than the control
    // buffer holds set MSG_CTRUNC. A message cut short is refused too, as its path would name
    // another file.
    if (n < ssize_t(sizeof head) || (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) || !c ||
        c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS ||
        c->cmsg_len != CMSG_LEN(sizeof fds))
        return std::nullopt;
    std::memcpy(fds, CMSG_DATA(c), sizeof fds);
    // Moved clear of 0 to 5 first, so that putting one in place never closes another.
    const int places[4] = {kFileFd, kImageFd, kPreviewFd, kProgressFd};
    for (int& fd : fds) {
        // A failed duplication leaves -1 here, which the next loop turns into a refusal.
        const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
        ::close(fd);
        fd = high;
    }
    for (int i = 0; i < 4; ++i) {
        // Putting the file at 0 replaces the socket the request came on, so a second request
        // cannot be awaited. The copies dup2 makes do not carry the close-on-exec flag.
        if (fds[i] < 0 || ::dup2(fds[i], places[i]) != places[i])
            return std::nullopt;
        ::close(fds[i]);
    }
    DecodeRequest request;
    request.path = QString::fromUtf8(path.data(), qsizetype(size_t(n) - sizeof head));
    request.maxSide = head.maxSide;
    request.preview = head.preview != 0;
    return request;
}

bool DecodedWriter::WriteRows(const uchar* bits, qsizetype bytesPerLine, int from, int to) {
    // Copied by the kernel rather than through a shared mapping: a memory file's pages
    // cannot be huge here, and each first touch of one from this side costs more than
    // the copy.
    return to <= from ||
           WriteAll(fd_, bits + bytesPerLine * from, size_t(bytesPerLine) * size_t(to - from),
                    off_t(kPixelsAt + int64_t{bytesPerLine} * from));
}

bool DecodedWriter::Write(const QImage& image, int rowsWritten) {
    DecodedHeader h{};
    h.magic = DecodedHeader::kMagic;
    h.width = image.width();
    h.height = image.height();
    h.format = int32_t(image.format());
    h.bytesPerLine = image.bytesPerLine();
    h.pixelsAt = kPixelsAt;
    h.iccAt = kPixelsAt + h.bytesPerLine * h.height;
    if (PixelBytes(int32_t(image.format())) == 0)
        return false;
    QByteArray icc = ProfileBytes(image);
    // A profile larger than any the window takes goes, rather than the picture with it.
    if (icc.size() > MaxIccBytes)
        icc.clear();
    h.iccBytes = icc.size();
    const QByteArray camera = CameraData(image);
    h.cameraAt = h.iccAt + h.iccBytes;
    h.cameraBytes = camera.size();
    const QByteArray screen = ScreenConversionBytes(image);
    h.screenAt = h.cameraAt + h.cameraBytes;
    h.screenBytes = screen.size();
    const int done = std::clamp(rowsWritten, 0, image.height());
    // The size is set first and the header goes in last, so in a fresh file a write that fails
    // midway leaves no magic number. Empty parts succeed without a system call.
    return ::ftruncate(fd_, h.screenAt + h.screenBytes) == 0 &&
           WriteRows(image.constBits(), image.bytesPerLine(), done, image.height()) &&
           WriteAll(fd_, icc.constData(), size_t(icc.size()), off_t(h.iccAt)) &&
           WriteAll(fd_, camera.constData(), size_t(camera.size()), off_t(h.cameraAt)) &&
           WriteAll(fd_, screen.constData(), size_t(screen.size()), off_t(h.screenAt)) &&
           WriteAll(fd_, &h, sizeof h, 0);
}

bool DecodedWriter::WriteFailure(const QString& why) {
    QByteArray text = why.toUtf8();
    if (size_t(text.size()) > kMostReasonBytes) {
        // Cut at a character's start, so that the text stays UTF-8.
        qsizetype end = qsizetype(kMostReasonBytes);
        // text[end] is the first byte dropped. If a three-byte character starts at 4087, byte 4088
        // is a continuation, so end steps back to 4087 and the whole character goes.
        while (end > 0 && (uchar(text[end]) & 0xC0) == 0x80)
            --end;
        text.truncate(end);
    }
    const FailureHeader h{FailureHeader::kMagic, uint32_t(text.size())};
    return WriteAll(fd_, text.constData(), size_t(text.size()), sizeof h) &&
           WriteAll(fd_, &h, sizeof h, 0);
}

} // namespace imageio
