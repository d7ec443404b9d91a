#include "Request.h"

#include "HandOver.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace imageio {

bool SendRequest(int socket, const int (&fds)[4], const QByteArray& path, int maxSide,
                 bool preview) {
    if (size_t(path.size()) > kRequestPathBytes)
        return false;
    RequestHead head{maxSide, preview ? 1 : 0};
    iovec parts[2] = {{&head, sizeof head},
                      {const_cast<char*>(path.constData()), size_t(path.size())}};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof fds)] = {};
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = 2;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof fds);
    std::memcpy(CMSG_DATA(c), fds, sizeof fds);
    ssize_t sent;
    do
        sent = ::sendmsg(socket, &msg, MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    return sent == ssize_t(sizeof head + size_t(path.size()));
}

std::optional<DecodeRequest> AwaitRequest() {
    RequestHead head{};
    std::vector<char> path(kRequestPathBytes);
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
    if (n < ssize_t(sizeof head) || (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) || !c ||
        c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS ||
        c->cmsg_len != CMSG_LEN(sizeof fds))
        return std::nullopt;
    std::memcpy(fds, CMSG_DATA(c), sizeof fds);
    // Moved clear of 0 to 5 first, so that putting one in place never closes another.
    const int places[4] = {kFileFd, kImageFd, kPreviewFd, kProgressFd};
    for (int& fd : fds) {
        const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
        ::close(fd);
        fd = high;
    }
    for (int i = 0; i < 4; ++i) {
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

} // namespace imageio
