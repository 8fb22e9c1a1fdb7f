/*
 * Sets the exclusive-address option through Winsock, which takes the value as a char pointer and
 * reports failures through WSAGetLastError, not errno.
 */
#include "platform/ListeningSocket.h"

#include <Poco/Exception.h>

#include <winsock2.h>

namespace DigitalSignature::Gui {

void claimAddressAlone(std::uintptr_t nativeSocket) {
    const BOOL on = TRUE;
    if (::setsockopt(static_cast<SOCKET>(nativeSocket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                     reinterpret_cast<const char*>(&on), sizeof on) != 0) {
        throw Poco::IOException("cannot set SO_EXCLUSIVEADDRUSE", ::WSAGetLastError());
    }
}

}  // namespace DigitalSignature::Gui
