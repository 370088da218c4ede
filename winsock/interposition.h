// Whether the program's calls reach the sockets module at all. A preloaded
// module stands in front of the C library's calls only when it comes first
// in the order the loader searches; a library preloaded ahead of it
// (`LD_PRELOAD=libc.so.6`, `ld.so --preload`, a library that defines one of
// the calls) takes them first, and the module never sees the program's
// traffic. For a supervised account that cannot be let pass: the system
// copy checks at load, in its constructor, which is then the only place
// left to act, and keeps such a program off the Internet.
//
// How: a seccomp filter that fails every Internet socket (socket() for
// AF_INET and AF_INET6) with EACCES, and io_uring's set-up with ENOSYS (its
// requests make sockets past socket()). Unix sockets, files and everything
// else go on working, so a shell or a desktop started so stays usable. The
// filter stays with the process and every process it starts, with or
// without the module: the library put ahead is not needed again further
// down. An unprivileged process may install a filter only with
// no-new-privileges, which its children inherit as well: a set-user-ID or
// file-capabilities program started below it runs without its privileges.
// Ending the program instead would leave nothing of it usable, and would
// take a whole session down with it when the library was put ahead for
// all of it; the filter costs the supervised account only the Internet and
// privileges it has no need of in such a process. Where no filter can be
// installed (a kernel without seccomp, an architecture the filter is not
// written for), the program is ended.
#pragma once

namespace lumarkin::winsock {

// The first interposed call whose definition, for the program and its
// libraries, is neither the module's nor the program's own; nullptr when
// every one reaches the module. `holder` is then the file of the library
// that defines it.
const char* FirstCallPassingBy(const char** holder);

// Keeps this process and all it starts off the Internet (see above),
// saying so in one line on standard error; ends the program when it
// cannot.
void RefuseInternet(const char* call, const char* holder);

// The same for another reason, `why`, said on standard error.
void KeepOffInternet(const char* why);

}  // namespace lumarkin::winsock
