#pragma once

#include <cstdint>

namespace DigitalSignature::Gui {

// Called on a listening socket before it binds, so that the address is this socket's alone while it
// listens. On Windows SO_EXCLUSIVEADDRUSE: there SO_REUSEADDR would let any later socket (of any user)
// that also sets it bind the same address and take some of its connections. On POSIX SO_REUSEADDR,
// which lets a restart bind at once after served connections yet never a second listener.
// `nativeSocket` is a descriptor on POSIX, a SOCKET on Windows. Raises Poco::IOException.
void claimAddressAlone(std::uintptr_t nativeSocket);

}  // namespace DigitalSignature::Gui
