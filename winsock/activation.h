// Whether the sockets module works in this process, and where: the gate of
// supervised accounts at load (supervision.h), the runtime folder whose
// engine it follows, and this program counted as a user of the module.
//
// The module is off in a program running with raised privileges, in one of
// the system's own programs (the launcher, the configuration program), in a
// process with no runtime folder, and where the supervised accounts' list
// gives the program to the other copy of the module. Off, every call passes
// straight through.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <cstddef>

namespace lumarkin::winsock {

// Decides at load (the module's constructor), before the program's own code
// runs: privileges, which copy of the module this is, and the supervised
// accounts' list; for a supervised account, whether the program's calls
// reach the module (interposition.h).
void DecideAtLoad();

// True when the module is known to be off in this process (undecided is not
// off). Cheap: one relaxed load.
bool ModuleOff();

// Whether the module works in this process: decided once, at the first
// network activity (it may make the user's runtime folder), then kept.
bool ModuleActive();

// True when ModuleActive() has decided that the module works here; never
// decides.
bool ModuleKnownActive();

// Joins the runtime folder and a name into `out`; false when the module is
// not active or the path does not fit `size` bytes.
bool RuntimePath(const char* name, char* out, std::size_t size);

// The engine's socket for violation reports, in the runtime folder.
const sockaddr_un& ReportAddress(socklen_t* length);

// The user whose files the module trusts: this user's own engine, or the
// service of supervised accounts for the system copy (as this process's user
// namespace shows it).
uid_t EngineUser();

// Makes this program a user of the sockets module (platform/socketsusers.h)
// for the rest of its life, when it is not one yet.
void BecomeUser();

// Called when the program closes or replaces a descriptor: the module lets
// go of it if it was the one holding the users lock.
void ProgramClosed(int fd);
// The same for every descriptor from `first` to `last` (close_range).
void ProgramClosedRange(unsigned first, unsigned last);
// True when `fd` is the descriptor holding the users lock.
bool HoldsUsersLock(int fd);

// True in a child that runs in its parent's memory until it starts a
// program (vfork; posix_spawn's clone with CLONE_VM): everything the module
// keeps is then its parent's, and the child changes none of it. Its own
// descriptors are its own, and go with the program it starts. A system
// call; made only when the module has something to change.
bool InParentsMemory();

}  // namespace lumarkin::winsock
