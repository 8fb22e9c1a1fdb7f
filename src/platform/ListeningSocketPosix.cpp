/*
 * Sets the address option on the descriptor before bind; a refusal by the system becomes an
 * exception that carries errno.
 */
#include "platform/ListeningSocket.h"

#include <Poco/Exception.h>

#include <sys/socket.h>
#include <cerrno>

namespace DigitalSignature::Gui {

void claimAddressAlone(std::uintptr_t nativeSocket) {
    const int on = 1;
    if (::setsockopt(static_cast<int>(nativeSocket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        throw Poco::IOException("cannot set SO_REUSEADDR", errno);
}

}  // namespace DigitalSignature::Gui
