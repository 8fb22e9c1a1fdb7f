#pragma once

#include <wx/string.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace DigitalSignature::Gui {

class Service;

// The road from the server's threads to a Service. Requests may outlive the Service that started
// them (a worker still inside a route when the agent quits), so their log lines go through this
// shared object, which the Service closes before it goes away.
class LogSink {
public:
    explicit LogSink(Service* service) : service(service) {}

    // Forwards to Service::log while the Service is attached; drops the line afterwards.
    void post(const wxString& line);
    // Once this returns no line reaches the Service any more, including one being posted now.
    void detach();

private:
    std::mutex mutex;
    Service* service;
};

// Counts the request handlers alive, so that stopping can give running requests a bounded grace.
class RunningRequests {
public:
    // Held by a handler for its whole life; an empty owner counts nothing.
    class Scope {
    public:
        explicit Scope(std::shared_ptr<RunningRequests> owner);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        std::shared_ptr<RunningRequests> owner;
    };

    int count() const;
    // True when no request runs any more, false when the time ran out first.
    bool waitUntilIdle(std::chrono::milliseconds limit);

private:
    mutable std::mutex mutex;
    std::condition_variable idle;
    int running = 0;
};

}  // namespace DigitalSignature::Gui
