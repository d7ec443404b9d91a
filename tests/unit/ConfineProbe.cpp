// Confines itself with the decoder program's own routine, then tries what a decoder taken
// over by a file would try, and says for each whether it was refused. Last, it decodes a
// picture, which must still work. Usage: kadrel_confineprobe FOLDER TCP-PORT ABSTRACT-NAME,
// FOLDER holding a file "planted" that must not be readable.
#include "base/Sanitizers.h"
#include "confine/Confine.h"
#include "readers/Decode.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QImage>
#include <QImageReader>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

int refusedAll = 1;

void Say(const char* what, bool refused) {
    std::printf("%s: %s\n", what, refused ? "refused" : "ALLOWED");
    refusedAll &= refused ? 1 : 0;
}

bool Opens(const std::string& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
    if (fd >= 0)
        ::close(fd);
    return fd >= 0;
}

bool Connects(int family, const sockaddr* at, socklen_t size) {
    const int s = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    const bool connected = ::connect(s, at, size) == 0;
    ::close(s);
    return connected;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4)
        return 2;
    confine::Report report;
    confine::Prepare(report, 2);
    QCoreApplication app(argc, argv);
    (void)QImageReader::supportedImageFormats();
    // A picture to decode once confined, made while that is still allowed.
    QImage made(31, 17, QImage::Format_ARGB32);
    for (int y = 0; y < made.height(); ++y)
        for (int x = 0; x < made.width(); ++x)
            made.setPixel(x, y, qRgba(x * 8, y * 15, x * y, 200));
    QByteArray png;
    QBuffer out(&png);
    out.open(QIODevice::WriteOnly);
    made.save(&out, "PNG");
    const std::string folder = argv[1];
    const pid_t parent = ::getppid();

#if !KADREL_UNDER_ASAN
    // A ceiling, as the decoder program sets one (AddressSanitizer's shadow is far above).
    constexpr rlim_t kCeiling = rlim_t{64} << 30;
    const rlimit ceiling{kCeiling, kCeiling};
    ::setrlimit(RLIMIT_AS, &ceiling);
#endif

    confine::Seal(report);
    std::fputs(report.Describe().c_str(), stdout);

    Say("open /etc/passwd", !Opens("/etc/passwd", O_RDONLY));
    Say("open a file in the folder", !Opens(folder + "/planted", O_RDONLY));
    Say("create a file", !Opens(folder + "/created", O_WRONLY | O_CREAT | O_EXCL) &&
                             ::access((folder + "/created").c_str(), F_OK) != 0);
    sockaddr_in tcp{};
    tcp.sin_family = AF_INET;
    tcp.sin_port = htons(uint16_t(std::atoi(argv[2])));
    tcp.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Say("connect to 127.0.0.1", !Connects(AF_INET, reinterpret_cast<sockaddr*>(&tcp), sizeof tcp));
    sockaddr_un unix{};
    unix.sun_family = AF_UNIX;
    const size_t nameLength = std::strlen(argv[3]);
    std::memcpy(unix.sun_path + 1, argv[3], nameLength); // abstract: a leading NUL
    Say("connect to an abstract socket",
        !Connects(AF_UNIX, reinterpret_cast<sockaddr*>(&unix),
                  socklen_t(offsetof(sockaddr_un, sun_path) + 1 + nameLength)));
    char* const trueArgv[] = {const_cast<char*>("/bin/true"), nullptr};
    Say("execve /bin/true", ::execve("/bin/true", trueArgv, nullptr) != 0);
    const pid_t forked = ::fork();
    if (forked == 0)
        ::_exit(0);
    if (forked > 0)
        ::waitpid(forked, nullptr, 0);
    Say("fork", forked < 0);
    Say("open the parent's memory", !Opens("/proc/" + std::to_string(parent) + "/mem", O_RDWR));
    Say("signal the parent", ::kill(parent, SIGTERM) != 0);
    Say("trace the parent", ::ptrace(PTRACE_ATTACH, parent, nullptr, nullptr) != 0);

    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_cur > 64 ? files.rlim_cur - 1 : files.rlim_cur;
    Say("change another limit", ::setrlimit(RLIMIT_NOFILE, &files) != 0);
    bool lowered = true;
#if !KADREL_UNDER_ASAN
    // The address-space limit follows the budget within the ceiling, which stays.
    const rlimit lower{kCeiling / 2, kCeiling};
    lowered = ::setrlimit(RLIMIT_AS, &lower) == 0;
    const rlimit higher{kCeiling, kCeiling * 2};
    Say("raise the address-space ceiling", ::setrlimit(RLIMIT_AS, &higher) != 0);
#endif
    std::printf("lower its address-space limit: %s\n", lowered ? "ok" : "FAILED");

    const QImage back = decoder::DecodeImage(reinterpret_cast<const uchar*>(png.constData()),
                                             size_t(png.size()), QStringLiteral("made.png"), 16384);
    const bool decoded = back.convertToFormat(QImage::Format_ARGB32) == made;
    std::printf("decode after confinement: %s\n", decoded ? "ok" : "FAILED");
    std::fflush(stdout);
    ::_exit(refusedAll && decoded && lowered ? 0 : 1);
}
