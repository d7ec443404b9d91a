/*
 * Carries work over a Unix socket as one message: a fixed head, the path when a file is to be
 * decoded, and open descriptors beside the bytes. Send packs it for SendRequest and SendSave;
 * Receive, reading descriptor 0, unpacks it for AwaitRequest and AwaitSave and puts each
 * descriptor at its fixed number. Both sides must agree on the head and on the count and order of
 * descriptors, since only its position says what a descriptor is.
 */
#include "Request.h"

#include "HandOver.h"
#include "Trim.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace imageio {

namespace {

// Sizes the control buffers below, so `n` may not exceed it; a save sends five.
constexpr int kMostDescriptors = 8;

bool Send(int socket, const int* fds, int n, const void* head, size_t headBytes,
          const QByteArray& tail) {
    iovec parts[2] = {{const_cast<void*>(head), headBytes},
                      {const_cast<char*>(tail.constData()), size_t(tail.size())}};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMostDescriptors)] = {};
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = tail.isEmpty() ? 1 : 2;
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * size_t(n));
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * size_t(n));
    std::memcpy(CMSG_DATA(c), fds, sizeof(int) * size_t(n));
    // With MSG_NOSIGNAL a child that died gives an error here, not a SIGPIPE that could end the
    // window.
    ssize_t sent;
    do
        sent = ::sendmsg(socket, &msg, MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    return sent == ssize_t(headBytes + size_t(tail.size()));
}

// Blocks until a message comes on descriptor 0, then puts the `n` descriptors that came
// with it at `places`: the bytes after the head, or nothing when the window went away or
// sent something else.
std::optional<QByteArray> Receive(const int* places, int n, void* head, size_t headBytes,
                                  size_t mostTail) {
    // One byte beyond the bound, so that a tail too long shows in the count: a save's head alone
    // gives 4, and 5 is refused.
    std::vector<char> tail(mostTail + 1);
    iovec parts[2] = {{head, headBytes}, {tail.data(), tail.size()}};
    int fds[kMostDescriptors];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof fds)];
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = 2;
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * size_t(n));
    ssize_t got;
    do
        got = ::recvmsg(0, &msg, MSG_CMSG_CLOEXEC);
    while (got < 0 && errno == EINTR);
    const cmsghdr* c = got > 0 ? CMSG_FIRSTHDR(&msg) : nullptr;
    // The control length must match exactly: on 64-bit, room for five descriptors is padded from
    // 20 bytes to 24, where a sixth could fit.
    if (got < ssize_t(headBytes) || size_t(got) > headBytes + mostTail ||
        (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) || !c || c->cmsg_level != SOL_SOCKET ||
        c->cmsg_type != SCM_RIGHTS || c->cmsg_len != CMSG_LEN(sizeof(int) * size_t(n)))
        return std::nullopt;
    std::memcpy(fds, CMSG_DATA(c), sizeof(int) * size_t(n));
    // Moved clear of the places first, so that putting one in place never closes another.
    for (int i = 0; i < n; ++i) {
        // 16 lies above the places in use, 0 to 6; a failure leaves -1, caught in the next loop.
        const int high = ::fcntl(fds[i], F_DUPFD_CLOEXEC, 16);
        ::close(fds[i]);
        fds[i] = high;
    }
    for (int i = 0; i < n; ++i) {
        // Filling place 0 closes the socket there, so a child can take one request only.
        if (fds[i] < 0 || ::dup2(fds[i], places[i]) != places[i])
            return std::nullopt;
        ::close(fds[i]);
    }
    return QByteArray(tail.data(), qsizetype(size_t(got) - headBytes));
}

} // namespace

bool SendRequest(int socket, const int (&fds)[4], const QByteArray& path, int maxSide,
                 bool preview) {
    if (size_t(path.size()) > kRequestPathBytes)
        return false;
    const RequestHead head{maxSide, preview ? 1 : 0};
    return Send(socket, fds, 4, &head, sizeof head, path);
}

std::optional<DecodeRequest> AwaitRequest() {
    RequestHead head{};
    const int places[4] = {kFileFd, kImageFd, kPreviewFd, kProgressFd};
    const std::optional<QByteArray> path =
        Receive(places, 4, &head, sizeof head, kRequestPathBytes);
    if (!path)
        return std::nullopt;
    DecodeRequest request;
    request.path = QString::fromUtf8(*path);
    request.maxSide = head.maxSide;
    request.preview = head.preview != 0;
    return request;
}

bool SendSave(int socket, const int (&fds)[5]) {
    const uint32_t head = TrimHeader::kMagic;
    return Send(socket, fds, 5, &head, sizeof head, {});
}

bool AwaitSave() {
    uint32_t head = 0;
    const int places[5] = {kTrimFd, kTrimPixelsFd, kSavedFd, kSaveProgressFd, kSaveFailureFd};
    const std::optional<QByteArray> rest = Receive(places, 5, &head, sizeof head, 0);
    // The head is compared after the descriptors are in place, so false doesn't mean that 0 is
    // still the socket.
    return rest && rest->isEmpty() && head == TrimHeader::kMagic;
}

} // namespace imageio
