/*
 * Serves the agent's identity as JSON and, from the client side, probes a local port for that same
 * answer. Both directions compare or send agentName, so a change to the name or to the "name"
 * member stops new copies from recognising older ones still running.
 */
#include "service/AgentVersion.h"

#include "service/RequestBody.h"
#include "service/Routes.h"

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Timespan.h>

namespace DigitalSignature::Gui {

const char* const agentVersion = VARNO_VERSION;

void versionRoute(RouteContext& context) {
    Poco::JSON::Object answer;
    answer.set("name", std::string(agentName));
    answer.set("version", std::string(agentVersion));
    answer.set("api", agentApiLevel);
    context.response.setContentType("application/json");
    context.body = toJson(answer);
}

bool agentAnswersOn(int port, std::chrono::milliseconds limit) {
    try {
        Poco::Net::HTTPClientSession session("127.0.0.1", static_cast<Poco::UInt16>(port));
        // Timespan counts microseconds, so 300 ms becomes 300000.
        const Poco::Timespan timeout(static_cast<Poco::Timespan::TimeDiff>(limit.count()) * 1000);
        session.setTimeout(timeout, timeout, timeout);
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/version",
                                       Poco::Net::HTTPMessage::HTTP_1_1);
        session.sendRequest(request);
        Poco::Net::HTTPResponse response;
        std::istream& body = session.receiveResponse(response);
        if (response.getStatus() != Poco::Net::HTTPResponse::HTTP_OK) return false;
        // An answer of a few dozen bytes; anything much longer is not ours.
        std::string text(4097, '\0');
        // Blocks until the buffer is full or the body ends; a short body is normal here, and
        // gcount() then gives its real length.
        body.read(text.data(), static_cast<std::streamsize>(text.size()));
        text.resize(static_cast<std::size_t>(body.gcount()));
        // The buffer holds one byte more than is accepted: 4096 bytes pass, while a read of 4097
        // shows the body is too long.
        if (text.size() > 4096) return false;
        const auto object = Poco::JSON::Parser().parse(text).extract<Poco::JSON::Object::Ptr>();
        return object->optValue<std::string>("name", "") == agentName;
    } catch (...) {
        // A refused connection, a timeout, malformed JSON and JSON that is not an object all count
        // as no agent.
        return false;
    }
}

}  // namespace DigitalSignature::Gui
