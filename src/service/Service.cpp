#include "service/Service.h"

#include "card/Client.h"
#include "platform/ListeningSocket.h"
#include "platform/Process.h"
#include "service/ServiceLifetime.h"
#include "service/ServiceRequestHandlerFactory.h"
#include "signing/Signer.h"

#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/SocketAddress.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <utility>

namespace DigitalSignature::Gui {

Service::Service(int port, ServiceDependencies dependencies)
    : port(port),
      logTarget(nullptr),
      logEventType(-1),
      dependencies(std::move(dependencies)),
      running(std::make_shared<RunningRequests>()) {}

Service::~Service() {
    try {
        stop();
    } catch (...) {
    }
}

void Service::setLogTarget(wxEvtHandler* handler, int eventType) {
    logTarget = handler;
    logEventType = eventType;
}

void Service::start() {
    log(wxString::FromUTF8("Servis başlatılıyor."));

    const Poco::Net::SocketAddress address("127.0.0.1", static_cast<Poco::UInt16>(port));
    // The port is ours alone while we listen (SO_EXCLUSIVEADDRUSE on Windows, SO_REUSEADDR only on
    // POSIX), so a second copy cannot listen beside us unnoticed; POCO's own reuse options stay off
    // (SO_REUSEPORT, and SO_REUSEADDR, which on Windows would share the port with any socket).
    socket.init(address.af());
    claimAddressAlone(static_cast<std::uintptr_t>(socket.impl()->sockfd()));
    socket.bind(address, false, false);
    // Sockets are inheritable on Windows: a program started by a library or the shell would otherwise
    // keep the port bound after the agent has gone.
    keepFromChildren(static_cast<std::uintptr_t>(socket.impl()->sockfd()));
    socket.listen(64);
    if (port == 0) port = socket.address().port();

    log(wxString::FromUTF8("Port " + std::to_string(port) + " açıldı."));

    Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
    params->setMaxQueued(100);
    params->setMaxThreads(16);

    sink = std::make_shared<LogSink>(this);
    LogCallback logCallback = [sink = sink](const wxString& line) { sink->post(line); };
    // The one Client of this run and its signing flows: its modules and helper processes go when the
    // server does.
    children = std::make_shared<ChildProcesses>();
    auto signer = std::make_shared<Signer>(std::make_shared<Client>(children), children,
                                           dependencies.finalTryConfirmation, dependencies.pinEntry);
    auto* factory = new ServiceRequestHandlerFactory(std::move(signer), logCallback, *dependencies.routes,
                                                     running, dependencies.consent);

    server = std::make_shared<Poco::Net::HTTPServer>(factory, socket, params);
    server->start();

    log(wxString::FromUTF8("Servis başarılı şekilde başlatıldı."));
}

void Service::stop() {
    // The log target (the main window) may already be gone when the application stops us.
    if (sink) sink->detach();
    if (server) {
        server->stop();
        running->waitUntilIdle(std::chrono::milliseconds(stopGraceMilliseconds));
        // No helper may outlive the agent, nor keep the user's document in the temporary folder: the
        // requests still waiting for one are given up, and unwinding removes their files.
        children->abandon();
        running->waitUntilIdle(std::chrono::milliseconds(abandonGraceMilliseconds));
        // Ends idle keep-alive connections and those of requests that outlived the grace.
        server->stopAll(true);
        server.reset();
    }
    if (socket.impl()->sockfd() != POCO_INVALID_SOCKET) socket.close();
}

void Service::log(const wxString& line) {
    if (logTarget == nullptr) return;
    // Handed over whole: the toolkit's copy of an event (AddPendingEvent) would share the string's
    // buffers with this thread, which is a worker thread.
    auto event = std::make_unique<wxCommandEvent>(logEventType, 0);
    event->SetString(line);
    event->SetTimestamp(static_cast<long>(std::time(nullptr)));
    logTarget->QueueEvent(event.release());
}

}  // namespace DigitalSignature::Gui
