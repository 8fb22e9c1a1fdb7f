#pragma once

// The load both service benchmarks put on a server: keep-alive OPTIONS requests from several
// connections at once, as fast as the server answers.

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace DigitalSignature::Bench {

struct OptionsRate {
    long requests = 0;  // answered within the measured time
    double seconds = 0;
    long answered = 0;  // every answer, those in flight at the end included
    double perSecond() const { return seconds > 0 ? requests / seconds : 0; }
};

// Answers counted over `duration` seconds; the clients then finish their request in flight and stop.
inline OptionsRate optionsLoad(int port, double duration, int connections) {
    using Clock = std::chrono::steady_clock;
    std::atomic<long> done{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int c = 0; c < connections; ++c) {
        clients.emplace_back([&] {
            Poco::Net::HTTPClientSession session("127.0.0.1", static_cast<Poco::UInt16>(port));
            session.setKeepAlive(true);
            while (!stop) {
                Poco::Net::HTTPRequest request("OPTIONS", "/signature", Poco::Net::HTTPMessage::HTTP_1_1);
                request.setKeepAlive(true);
                request.set("Origin", "https://example.test");
                session.sendRequest(request);
                Poco::Net::HTTPResponse response;
                std::string drained;
                Poco::StreamCopier::copyToString(session.receiveResponse(response), drained);
                ++done;
            }
        });
    }
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(duration));
    OptionsRate rate{done.load(), std::chrono::duration<double>(Clock::now() - start).count()};
    stop = true;
    for (auto& client : clients) client.join();
    rate.answered = done.load();
    return rate;
}

}  // namespace DigitalSignature::Bench
