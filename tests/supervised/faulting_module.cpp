// A sockets module that faults as soon as it is loaded: what the install's
// self-test must refuse before it touches the machine's preload file.
#include <csignal>

namespace {
__attribute__((constructor)) void Fault() { std::raise(SIGSEGV); }
}  // namespace
