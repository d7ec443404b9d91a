#pragma once

// Confinement of a process that reads untrusted bytes: once confined it can use the
// descriptors it already holds and its own memory and threads, and nothing else. It cannot
// open a path, make a socket, start a program, fork, trace or signal another process, or
// regain a privilege. Needs no privilege and no helper program.

#include <string>

namespace confine {

// What took effect, for the one line the process says when something could not be set up
// and for `kadrel-decode --confinement`.
struct Report {
    int landlockAbi = 0;       // 0: no Landlock in this kernel
    bool seccomp = false;      // the system-call allow-list is in force
    bool namespaces = false;   // a user and network namespace of its own
    bool capabilities = false; // every capability dropped, the bounding set emptied
    // Empty when everything the kernel offers is in force; else what is missing, in words.
    std::string Missing() const;
    std::string Describe() const;
};

// First thing in main, while the process has one thread: ends the process with its parent,
// closes every descriptor above `keepUpTo`, and enters a user and network namespace of its
// own where the system allows that unprivileged.
void Prepare(Report& report, int keepUpTo);

// Once everything the work will need is loaded (libraries, plugins, locale): clears the
// environment, drops every capability, then applies Landlock and the system-call filter.
// Receiving descriptors over a socket it holds stays allowed (the waiting decoder does).
// Irreversible; the process has its threads afterwards only as threads of this one.
void Seal(Report& report);

} // namespace confine
