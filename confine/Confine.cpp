#include "Confine.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace confine {

namespace {

// Landlock's interface as the kernel defines it; Debian 12's headers stop before its
// network and scope rights, so the values are spelled out here (they never change).
struct RulesetAttr {
    uint64_t handledAccessFs;
    uint64_t handledAccessNet; // ABI 4
    uint64_t scoped;           // ABI 6
};
constexpr uint32_t kCreateRulesetVersion = 1u << 0;
// Every filesystem right of ABI 1 (execute .. make symlink), then refer (2), truncate (3),
// ioctl on devices (5).
constexpr uint64_t kFsAbi1 = (uint64_t{1} << 13) - 1;
constexpr uint64_t kFsRefer = uint64_t{1} << 13;
constexpr uint64_t kFsTruncate = uint64_t{1} << 14;
constexpr uint64_t kFsIoctlDev = uint64_t{1} << 15;
constexpr uint64_t kNetBindTcp = uint64_t{1} << 0;
constexpr uint64_t kNetConnectTcp = uint64_t{1} << 1;
constexpr uint64_t kScopeAbstractUnix = uint64_t{1} << 0;
constexpr uint64_t kScopeSignal = uint64_t{1} << 1;

int LandlockAbi() {
    const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, kCreateRulesetVersion);
    return abi < 0 ? 0 : int(abi);
}

// A ruleset that handles every right the kernel knows and grants none: no path can be
// opened, made or removed, no TCP port bound or connected, no abstract socket or signal
// reaches outside. Returns the ABI in force, 0 when none could be.
int ApplyLandlock() {
    const int abi = LandlockAbi();
    if (abi <= 0)
        return 0;
    RulesetAttr attr{};
    attr.handledAccessFs = kFsAbi1;
    if (abi >= 2)
        attr.handledAccessFs |= kFsRefer;
    if (abi >= 3)
        attr.handledAccessFs |= kFsTruncate;
    if (abi >= 5)
        attr.handledAccessFs |= kFsIoctlDev;
    size_t size = sizeof attr.handledAccessFs;
    if (abi >= 4) {
        attr.handledAccessNet = kNetBindTcp | kNetConnectTcp;
        size = offsetof(RulesetAttr, scoped);
    }
    if (abi >= 6) {
        attr.scoped = kScopeAbstractUnix | kScopeSignal;
        size = sizeof attr;
    }
    const long ruleset = ::syscall(SYS_landlock_create_ruleset, &attr, size, 0);
    if (ruleset < 0)
        return 0;
    const long done = ::syscall(SYS_landlock_restrict_self, int(ruleset), 0);
    ::close(int(ruleset));
    return done == 0 ? abi : 0;
}

// Empties the bounding and ambient sets, then the effective, permitted and inheritable ones.
// As root, or inside a user namespace of its own, the process starts with them all.
bool DropCapabilities() {
    for (int cap = 0; cap <= CAP_LAST_CAP; ++cap)
        (void)::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0); // EPERM without CAP_SETPCAP: none to drop
    (void)::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capset, &header, data) != 0)
        return false;
    if (::syscall(SYS_capget, &header, data) != 0)
        return false;
    for (const auto& d : data)
        if (d.effective || d.permitted || d.inheritable)
            return false;
    return true;
}

// The system calls a decode makes, and nothing more. Anything else fails with EPERM rather
// than killing the process: libraries probe for optional things (a configuration file, a
// processor count under /proc) and carry on when refused, and a refused call grants
// nothing. A child that tries what it was never meant to (a socket, exec, fork, ptrace)
// simply fails at it; a file it cannot decode still ends as a refusal, never as a crash.
bool ApplySeccomp() {
    scmp_filter_ctx ctx = ::seccomp_init(SCMP_ACT_ERRNO(EPERM));
    if (!ctx)
        return false;
    bool ok = true;
    auto allow = [&](int call) {
        ok = ok && ::seccomp_rule_add(ctx, SCMP_ACT_ALLOW, call, 0) == 0;
    };
    auto allowIf = [&](int call, scmp_arg_cmp cmp) {
        ok = ok && ::seccomp_rule_add(ctx, SCMP_ACT_ALLOW, call, 1, cmp) == 0;
    };
    // I/O on descriptors already held (the file, the memory files, the pipe, the socket the
    // waiting decoder takes its file from, standard error).
    for (const int call :
         {SCMP_SYS(read),    SCMP_SYS(write),    SCMP_SYS(pread64),     SCMP_SYS(pwrite64),
          SCMP_SYS(readv),   SCMP_SYS(writev),   SCMP_SYS(preadv),      SCMP_SYS(pwritev),
          SCMP_SYS(lseek),   SCMP_SYS(close),    SCMP_SYS(close_range), SCMP_SYS(dup),
          SCMP_SYS(dup2),    SCMP_SYS(dup3),     SCMP_SYS(fstat),       SCMP_SYS(ftruncate),
          SCMP_SYS(recvmsg), SCMP_SYS(recvfrom), SCMP_SYS(poll),        SCMP_SYS(ppoll)})
        allow(call);
    // A thread's event dispatcher wakes itself through an eventfd or a pipe: new descriptors
    // that lead nowhere but back to this process.
    allow(SCMP_SYS(eventfd2));
    allow(SCMP_SYS(pipe2));
    // Status of a descriptor only, never of a path.
    allowIf(SCMP_SYS(newfstatat), SCMP_A3(SCMP_CMP_MASKED_EQ, AT_EMPTY_PATH, AT_EMPTY_PATH));
    allowIf(SCMP_SYS(statx), SCMP_A2(SCMP_CMP_MASKED_EQ, AT_EMPTY_PATH, AT_EMPTY_PATH));
    for (const int cmd : {F_GETFD, F_SETFD, F_GETFL, F_SETFL, F_DUPFD, F_DUPFD_CLOEXEC})
        allowIf(SCMP_SYS(fcntl), SCMP_A1(SCMP_CMP_EQ, scmp_datum_t(cmd)));
    // Memory, never executable: everything to run was mapped before the filter.
    allowIf(SCMP_SYS(mmap), SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0));
    allowIf(SCMP_SYS(mprotect), SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0));
    for (const int call : {SCMP_SYS(munmap), SCMP_SYS(mremap), SCMP_SYS(madvise), SCMP_SYS(brk)})
        allow(call);
    // Threads, and only threads: a clone that makes a process is refused, and clone3 (whose
    // flags a filter cannot read) answers "not implemented", so the C library uses clone.
    allowIf(SCMP_SYS(clone),
            SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD | CLONE_VM, CLONE_THREAD | CLONE_VM));
    ok = ok && ::seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0) == 0;
    for (const int call :
         {SCMP_SYS(futex), SCMP_SYS(set_robust_list), SCMP_SYS(rseq), SCMP_SYS(set_tid_address),
          SCMP_SYS(sched_yield), SCMP_SYS(sched_getaffinity), SCMP_SYS(exit), SCMP_SYS(exit_group),
          SCMP_SYS(restart_syscall)})
        allow(call);
    // Time, randomness, who it is.
    for (const int call : {SCMP_SYS(clock_gettime), SCMP_SYS(clock_getres), SCMP_SYS(gettimeofday),
                           SCMP_SYS(nanosleep), SCMP_SYS(clock_nanosleep), SCMP_SYS(getrandom),
                           SCMP_SYS(getpid), SCMP_SYS(gettid), SCMP_SYS(getppid), SCMP_SYS(getuid),
                           SCMP_SYS(geteuid), SCMP_SYS(getgid), SCMP_SYS(getegid), SCMP_SYS(uname),
                           SCMP_SYS(sysinfo), SCMP_SYS(getrlimit)})
        allow(call);
    // Limits read; its own address-space limit moved within the hard one, which without a
    // capability it cannot raise.
    allowIf(SCMP_SYS(prlimit64), SCMP_A2(SCMP_CMP_EQ, 0));
    ok = ok && ::seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(prlimit64), 2,
                                  SCMP_A0(SCMP_CMP_EQ, 0), SCMP_A1(SCMP_CMP_EQ, RLIMIT_AS)) == 0;
    // Signals to itself only (an abort, a thread's own).
    for (const int call : {SCMP_SYS(rt_sigaction), SCMP_SYS(rt_sigprocmask), SCMP_SYS(rt_sigreturn),
                           SCMP_SYS(sigaltstack)})
        allow(call);
    const auto self = scmp_datum_t(::getpid());
    allowIf(SCMP_SYS(kill), SCMP_A0(SCMP_CMP_EQ, self));
    allowIf(SCMP_SYS(tgkill), SCMP_A0(SCMP_CMP_EQ, self));
    // A thread's name, for a library that sets one.
    allowIf(SCMP_SYS(prctl), SCMP_A0(SCMP_CMP_EQ, PR_SET_NAME));
    allowIf(SCMP_SYS(prctl), SCMP_A0(SCMP_CMP_EQ, PR_GET_NAME));
    ok = ok && ::seccomp_load(ctx) == 0;
    ::seccomp_release(ctx);
    return ok;
}

} // namespace

std::string Report::Missing() const {
    std::string missing;
    auto add = [&](const char* what) {
        if (!missing.empty())
            missing += "; ";
        missing += what;
    };
    if (landlockAbi == 0)
        add("no Landlock (files and the network are reachable)");
    if (!seccomp)
        add("no system-call filter (seccomp)");
    if (!capabilities)
        add("capabilities not dropped");
    return missing;
}

std::string Report::Describe() const {
    std::string s = "landlock: ";
    s += landlockAbi > 0 ? "ABI " + std::to_string(landlockAbi) : std::string("none");
    s += "\nseccomp: ";
    s += seccomp ? "allow-list in force" : "none";
    s += "\ncapabilities: ";
    s += capabilities ? "all dropped" : "kept";
    s += "\nnamespaces: ";
    s += namespaces ? "user and network of its own" : "none (Landlock and seccomp cut the network)";
    s += '\n';
    return s;
}

void Prepare(Report& report, int keepUpTo) {
    const pid_t parent = ::getppid();
    (void)::syscall(SYS_close_range, unsigned(keepUpTo + 1), ~0u, 0u);
    report.namespaces = ::unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0;
    // After the namespace: a change of credentials clears the parent-death signal.
    (void)::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (::getppid() != parent)
        ::_exit(1); // the parent went before the signal was set
}

void Seal(Report& report) {
    ::clearenv();
    report.capabilities = DropCapabilities();
    (void)::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    report.landlockAbi = ApplyLandlock();
    report.seccomp = ApplySeccomp();
}

} // namespace confine
