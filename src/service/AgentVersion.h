#pragma once

#include <chrono>
#include <string>

namespace DigitalSignature::Gui {

struct RouteContext;

// What GET /version tells a page before it asks the card holder anything.
constexpr const char* agentName = "Varno İmza";
// The product version, the one the installers carry.
extern const char* const agentVersion;
// Grows by one whenever a route or a member of a request or an answer is added, so that a page can
// tell whether this agent has what it needs without knowing release numbers.
constexpr int agentApiLevel = 1;

// {"name", "version", "api"}: nothing of the card or the holder, so it needs no consent.
void versionRoute(RouteContext& context);

// Whether a Varno İmza agent (not just any program) answers GET /version on 127.0.0.1:`port` within
// `limit`. A copy started through the URL scheme asks this before it would report the port as taken.
bool agentAnswersOn(int port, std::chrono::milliseconds limit);

}  // namespace DigitalSignature::Gui
