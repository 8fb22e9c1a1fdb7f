/*
 * Drains a request's leftover input under one overall deadline, after the sending side has been
 * shut.
 */
#include "service/GracefulClose.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>

namespace DigitalSignature::Gui {

void finishUnreadRequest(Poco::Net::HTTPServerRequest& request, std::chrono::milliseconds limit) {
    auto* served = dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(&request);
    if (served == nullptr) return;
    try {
        Poco::Net::StreamSocket& socket = served->socket();
        // The answer must be fully sent before this, as nothing can be written afterwards.
        socket.shutdownSend();
        const auto deadline = std::chrono::steady_clock::now() + limit;
        char dropped[64 * 1024];
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            // Each wait gets only the time remaining: with a 2 s limit and 1.5 s gone, at most 0.5
            // s. The check above also keeps zero out, which sockets take as no timeout.
            socket.setReceiveTimeout(Poco::Timespan(left.count()));
            if (socket.receiveBytes(dropped, sizeof dropped) <= 0) break;
        }
    } catch (const Poco::Exception&) {
        // Timed out or reset by the client: the connection closes either way.
    }
}

}  // namespace DigitalSignature::Gui
