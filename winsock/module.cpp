// The sockets module WINSOCK (winsock.dll): the filter inside every
// Internet program. Preloaded, it interposes the program's sockets calls
// (hook_*.cpp) and the TLS libraries' plain-text calls (tls_*.cpp), and
// does to the traffic what the filter image the engine published says
// (format/image.h); with no image it passes every call straight through,
// byte for byte. It links nothing but the C library.
//
// This file: what a program pays at load. The few checks are the real
// functions (real_functions.h), the kernel's auxiliary vector, read before
// a sandbox may forbid opening it (auxiliary_vector.h), and whether the
// module may work here at all (activation.h); everything else waits for the
// program's first network activity.
#include "winsock/activation.h"
#include "winsock/auxiliary_vector.h"
#include "winsock/gateway_redirect.h"
#include "winsock/real_functions.h"

namespace {

__attribute__((constructor)) void LoadModule() {
  lumarkin::winsock::CLibrary();
  lumarkin::winsock::ReadAuxiliaryVector();
  lumarkin::winsock::DecideAtLoad();
  lumarkin::winsock::DecideRedirectAtLoad();
}

}  // namespace
