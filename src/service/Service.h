#pragma once

#include "common/FinalTryQuestion.h"
#include "common/LogEvent.h"
#include "common/PinEntry.h"
#include "service/Routes.h"

#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/ServerSocket.h>
#include <wx/event.h>
#include <wx/string.h>

#include <memory>
#include <vector>

namespace DigitalSignature::Gui {

class ChildProcesses;
class LogSink;
class RunningRequests;
class ServiceRequestHandlerFactory;
class SiteConsent;

// What a Service works with besides its port, given whole at construction: the wiring of the
// service is read here and nowhere else.
struct ServiceDependencies {
    // The routes served; the table must outlive the Service.
    const std::vector<Route>* routes = &routeTable();
    // How the card holder is asked on the card's last PIN try; without it the PIN is not tried then.
    FinalTryConfirmation finalTryConfirmation;
    // Where the card holder types the PIN when a page sends none; without it such a request is
    // PIN_ENTRY_CANCELLED.
    PinEntry pinEntry;
    // Which sites may use the card; without it every page may, as programs on this computer do.
    std::shared_ptr<SiteConsent> consent;
};

// The agent's local HTTP endpoint on 127.0.0.1 and the one door from its threads to the activity log.
class Service {
public:
    explicit Service(int port, ServiceDependencies dependencies = {});
    virtual ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Where log lines go: each line is queued on `handler` (QueueEvent) as a heap event of `eventType`.
    // Set before start; reset to nullptr only once stopped, before the handler goes away.
    void setLogTarget(wxEvtHandler* handler, int eventType);
    // Raises whatever binding or listening raises (for example the port being in use).
    void start();
    // Safe whether start succeeded, failed or never ran. Requests still running get a short grace;
    // then the helper processes they wait for are killed (their folders go as their runs unwind, and
    // the requests fail with SERVICE_STOPPING), and finally their connections are shut down. Their
    // later log lines are dropped.
    void stop();
    // Callable from any thread.
    void log(const wxString& line);

    // The listening port; with port 0 the one the system chose, once started.
    int getPort() const { return port; }

    // How long stop() lets running requests finish before it shuts their connections down.
    static constexpr int stopGraceMilliseconds = 3000;
    // How long stop() then waits for the requests whose helpers it killed to clean up and answer.
    static constexpr int abandonGraceMilliseconds = 2000;

private:
    int port;
    wxEvtHandler* logTarget;
    int logEventType;
    Poco::Net::ServerSocket socket;
    std::shared_ptr<Poco::Net::HTTPServer> server;

    const ServiceDependencies dependencies;
    std::shared_ptr<LogSink> sink;
    std::shared_ptr<RunningRequests> running;
    std::shared_ptr<ChildProcesses> children;
};

}  // namespace DigitalSignature::Gui
