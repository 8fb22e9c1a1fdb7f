#pragma once

#include <Poco/Net/HTTPServerRequest.h>

#include <chrono>

namespace DigitalSignature::Gui {

// After an answer that leaves the request's body unread (a 413, or a route that does not read one):
// stop writing, read and drop what the client still sends for at most `limit`, then let the connection
// close. Closing with unread input would reset the connection, and a client may then lose the answer
// it has not read yet.
void finishUnreadRequest(Poco::Net::HTTPServerRequest& request,
                         std::chrono::milliseconds limit = std::chrono::seconds(2));

}  // namespace DigitalSignature::Gui
