// The measuring half of the comparison benchmark (compare.py runs it and the anchors). Each
// subcommand prints "name value" lines:
//   base64 MIB            in-memory encode and decode of MIB mebibytes, seconds (best of three)
//   zip FILE              zipDocument of the file's content, seconds (best of three), wall and CPU
//   unzip ARCHIVE         unzipDocument of the archive, seconds (best of three), wall and CPU
//   options SECONDS CONNECTIONS
//                         OPTIONS requests per second over keep-alive connections, against the
//                         agent's service and against a bare POCO server with the same thread
//                         settings, each for SECONDS, alternating twice
//   signedinfo ROUNDS     median milliseconds of POST /signature/signedinfo over one keep-alive
//                         connection (needs the SoftHSM token in the environment)
//   sign FILE CERT ROUNDS median seconds of POST /signature with the file as document, and those
//                         of the last round
//   jvm-options SIZE [COMMAND [TYPE]]
//                         the options the agent puts before "-jar" for a document of SIZE bytes
//                         and that helper command (default sign) and signature type
//   memory FILE CERT      the process's peak resident memory growth while serving POST /signature
//                         of the file, in bytes (the helper, a child process, is not counted)
//   cpu FILE CERT ROUNDS  CPU seconds (user + system) of the agent's own process while serving
//                         POST /signature of the file as a PDF with Base64, and those of the helper
//                         run for it; medians of the rounds after the first (which checks Java). The
//                         request comes from a child process, so that sending it is not counted.
//   client PORT FILE      (for cpu) sends the file's bytes as one request and reads the answer
#include "OptionsLoad.h"
#include "ServiceFixture.h"

#include "common/Base64.h"
#include "signing/LocalHelper.h"
#include "signing/Zip.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/StreamCopier.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace DigitalSignature::Gui;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double bestOf(int runs, const std::function<void()>& work) {
    double best = 1e9;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        work();
        best = std::min(best, seconds(start));
    }
    return best;
}

// The same in CPU seconds of this process: steadier than wall time on a machine that other work shares.
double bestCpuOf(int runs, const std::function<void()>& work) {
    double best = 1e9;
    for (int i = 0; i < runs; ++i) {
        const std::clock_t start = std::clock();
        work();
        best = std::min(best, static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC);
    }
    return best;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

long residentKiB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::char_traits<char>::length(field));
    return 0;
}

// The window's stand-in: takes every log row and drops it, as cheaply as a queue would take it.
class DroppingLog : public wxEvtHandler {
public:
    void AddPendingEvent(const wxEvent&) override {}
    void QueueEvent(wxEvent* event) override { delete event; }
};

// A bare POCO server: the agent's thread settings, answering OPTIONS with the same fixed headers.
class BareHandler : public Poco::Net::HTTPRequestHandler {
public:
    void handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) override {
        response.set("Access-Control-Allow-Origin", "*");
        response.set("Access-Control-Allow-Methods", "GET,POST,OPTIONS");
        response.set(
            "Access-Control-Allow-Headers",
            "accept,authorization,content-type,soapaction,x-requested-with,username,password,user-agent");
        response.set("Access-Control-Allow-Credentials", "true");
        response.set("Cache-Control", "no-cache, no-store, max-age=0, must-revalidate, no-cache");
        response.set("Pragma", "no-cache");
        response.set("Expires", "0");
        response.setContentType("application/json");
        response.setContentLength(0);
        response.send();
    }
};

class BareFactory : public Poco::Net::HTTPRequestHandlerFactory {
public:
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
        return new BareHandler;
    }
};

double optionsPerSecond(int port, double duration, int connections) {
    return DigitalSignature::Bench::optionsLoad(port, duration, connections).perSecond();
}

int runOptions(double duration, int connections) {
    DroppingLog log;
    Service agent(0);
    agent.setLogTarget(&log, wxEVT_COMMAND_MENU_SELECTED);
    agent.start();

    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
    params->setMaxQueued(100);
    params->setMaxThreads(16);
    Poco::Net::HTTPServer bare(new BareFactory, socket, params);
    bare.start();

    std::vector<double> agentRates;
    std::vector<double> bareRates;
    for (int round = 0; round < 2; ++round) {
        agentRates.push_back(optionsPerSecond(agent.getPort(), duration, connections));
        bareRates.push_back(optionsPerSecond(socket.address().port(), duration, connections));
    }
    bare.stopAll(true);
    agent.stop();
    std::printf("options_agent %.1f\noptions_bare %.1f\n", median(agentRates), median(bareRates));
    return 0;
}

std::string signBody(const std::string& document, const std::string& certificate,
                     const std::string& more = std::string()) {
    return R"({"certificate":{"keyId":"AQ==","value":")" + certificate + R"("},"document":")" +
           base64Encode(document) + R"(","base64":true,"pin":"1234")" + more + "}";
}

double cpuSeconds(const rusage& usage) {
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Sends the request from a child process over a plain socket and reads the answer to its end; returns
// the child's own CPU seconds, or a negative number when the answer was not a success.
// The client's side of one request: sends the request file's bytes to the port and reads the answer
// to the end; exit status 0 when it began with 200.
int runClient(int port, const std::string& requestFile) {
    const std::string request = readFile(requestFile);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 1;
    for (size_t sent = 0; sent < request.size();) {
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return 1;
        sent += static_cast<size_t>(n);
    }
    static char answer[1 << 16];
    const ssize_t first = ::recv(fd, answer, sizeof answer, 0);
    const bool ok = first > 12 && std::memcmp(answer, "HTTP/1.1 200", 12) == 0;
    while (::recv(fd, answer, sizeof answer, 0) > 0) {
    }
    return ok ? 0 : 1;
}

// One request from a client in a new process; its CPU seconds, or -1 when it failed. Started by
// posix_spawn, not fork: a forked copy would share the measuring process's pages copy-on-write, and
// the agent would pay for copying every one it then writes, which a browser never makes it do.
double requestFromClient(int port, const std::string& requestFile) {
    const std::string portText = std::to_string(port);
    std::vector<char*> argv{const_cast<char*>("bench-compare"), const_cast<char*>("client"),
                            const_cast<char*>(portText.c_str()), const_cast<char*>(requestFile.c_str()),
                            nullptr};
    pid_t child = 0;
    if (::posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    rusage usage{};
    ::wait4(child, &status, 0, &usage);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? cpuSeconds(usage) : -1;
}

int runCpu(const std::string& file, const std::string& certificateFile, int rounds) {
    DroppingLog log;
    Service agent(0);
    agent.setLogTarget(&log, wxEVT_COMMAND_MENU_SELECTED);
    agent.start();
    std::string certificate = readFile(certificateFile);
    while (!certificate.empty() && std::isspace(static_cast<unsigned char>(certificate.back())))
        certificate.pop_back();
    const std::string body = signBody(readFile(file), certificate, R"(,"signatureType":"pdf")");
    char requestFile[] = "/tmp/varno-compare-request.XXXXXX";
    const int requestFd = ::mkstemp(requestFile);
    if (requestFd < 0) return 1;
    ::close(requestFd);
    {
        std::ofstream out(requestFile, std::ios::binary);
        out << "POST /signature HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
               "Content-Type: application/json\r\nContent-Length: "
            << body.size() << "\r\n\r\n"
            << body;
    }
    std::vector<double> agentCpu;
    std::vector<double> helperCpu;
    for (int i = 0; i < rounds; ++i) {
        rusage selfBefore{};
        rusage childrenBefore{};
        ::getrusage(RUSAGE_SELF, &selfBefore);
        ::getrusage(RUSAGE_CHILDREN, &childrenBefore);
        const double client = requestFromClient(agent.getPort(), requestFile);
        rusage selfAfter{};
        rusage childrenAfter{};
        ::getrusage(RUSAGE_SELF, &selfAfter);
        ::getrusage(RUSAGE_CHILDREN, &childrenAfter);
        if (client < 0) {
            std::fprintf(stderr, "sign failed\n");
            ::unlink(requestFile);
            return 1;
        }
        if (i == 0 && rounds > 1) continue;
        agentCpu.push_back(cpuSeconds(selfAfter) - cpuSeconds(selfBefore));
        // The children are the helper and the client; the client's own share is known.
        helperCpu.push_back(cpuSeconds(childrenAfter) - cpuSeconds(childrenBefore) - client);
    }
    agent.stop();
    ::unlink(requestFile);
    std::printf("agent_cpu_s %.4f\nhelper_cpu_s %.4f\nbody_bytes %zu\n", median(agentCpu), median(helperCpu),
                body.size());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return 2;
    const std::string& what = args[0];
    if (what == "base64" && args.size() == 2) {
        std::string bytes(static_cast<size_t>(std::atol(args[1].c_str())) << 20, '\0');
        std::mt19937_64 random(7);
        for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
            const uint64_t value = random();
            std::memcpy(&bytes[i], &value, 8);
        }
        std::string text;
        std::printf("base64_encode %.4f\n", bestOf(3, [&] { text = base64Encode(bytes); }));
        std::string back;
        std::printf("base64_decode %.4f\n", bestOf(3, [&] { back = base64Decode(text); }));
        return back == bytes ? 0 : 1;
    }
    if (what == "jvm-options" && args.size() >= 2 && args.size() <= 4) {
        LocalHelper helper;
        const auto options = LocalHelper::virtualMachineOptions(
            helper.checkJava(1, 8), static_cast<size_t>(std::atoll(args[1].c_str())),
            args.size() > 2 ? args[2] : "sign", args.size() > 3 ? args[3] : "");
        for (const std::string& option : options) std::printf("%s\n", option.c_str());
        return 0;
    }
    if (what == "zip" && args.size() == 2) {
        const std::string content = readFile(args[1]);
        size_t size = 0;
        std::printf("zip %.4f\n", bestOf(3, [&] { size = zipDocument(content, "document.xml").size(); }));
        std::printf("zip_cpu %.4f\n",
                    bestCpuOf(3, [&] { size = zipDocument(content, "document.xml").size(); }));
        std::printf("zip_bytes %zu\n", size);
        return 0;
    }
    if (what == "unzip" && args.size() == 2) {
        const std::string archive = readFile(args[1]);
        size_t size = 0;
        std::printf("unzip %.4f\n", bestOf(3, [&] { size = unzipDocument(archive).content.size(); }));
        std::printf("unzip_cpu %.4f\n", bestCpuOf(3, [&] { size = unzipDocument(archive).content.size(); }));
        std::printf("unzip_bytes %zu\n", size);
        return 0;
    }
    if (what == "client" && args.size() == 3) return runClient(std::atoi(args[1].c_str()), args[2]);
    if (what == "cpu" && args.size() == 4) return runCpu(args[1], args[2], std::atoi(args[3].c_str()));
    if (what == "options" && args.size() == 3)
        return runOptions(std::atof(args[1].c_str()), std::atoi(args[2].c_str()));
    if (what == "signedinfo" && args.size() == 2) {
        DroppingLog log;
        Service agent(0);
        agent.setLogTarget(&log, wxEVT_COMMAND_MENU_SELECTED);
        agent.start();
        Poco::Net::HTTPClientSession session("127.0.0.1", static_cast<Poco::UInt16>(agent.getPort()));
        session.setKeepAlive(true);
        const std::string body =
            R"({"certificate":{"keyId":"AQ=="},"signedInfo":"PGE+PC9hPg==","pin":"1234","base64":true})";
        std::vector<double> times;
        for (int i = 0; i < std::atoi(args[1].c_str()); ++i) {
            const auto start = Clock::now();
            Poco::Net::HTTPRequest request("POST", "/signature/signedinfo", Poco::Net::HTTPMessage::HTTP_1_1);
            request.setKeepAlive(true);
            request.setContentType("application/json");
            request.setContentLength(static_cast<std::streamsize>(body.size()));
            session.sendRequest(request) << body;
            Poco::Net::HTTPResponse response;
            std::string answer;
            Poco::StreamCopier::copyToString(session.receiveResponse(response), answer);
            if (response.getStatus() != 200) {
                std::fprintf(stderr, "signedinfo failed: %s\n", answer.c_str());
                return 1;
            }
            times.push_back(seconds(start) * 1000);
        }
        agent.stop();
        std::printf("signedinfo_ms %.3f\n", median(times));
        return 0;
    }
    if ((what == "sign" && args.size() == 4) || (what == "memory" && args.size() == 3)) {
        DroppingLog log;
        Service agent(0);
        agent.setLogTarget(&log, wxEVT_COMMAND_MENU_SELECTED);
        agent.start();
        std::string certificate = readFile(args[2]);
        while (!certificate.empty() && std::isspace(static_cast<unsigned char>(certificate.back())))
            certificate.pop_back();
        std::string document = readFile(args[1]);
        std::string body = signBody(document, certificate);
        const size_t bodySize = body.size();
        document = std::string();
        document.shrink_to_fit();
        const int rounds = what == "sign" ? std::atoi(args[3].c_str()) : 1;
        std::vector<double> times;
        long before = 0;
        long peak = 0;
        for (int i = 0; i < rounds; ++i) {
            Poco::Net::HTTPClientSession session("127.0.0.1", static_cast<Poco::UInt16>(agent.getPort()));
            session.setTimeout(Poco::Timespan(600, 0));
            Poco::Net::HTTPRequest request("POST", "/signature", Poco::Net::HTTPMessage::HTTP_1_1);
            request.setContentType("application/json");
            request.setContentLength(static_cast<std::streamsize>(body.size()));
            // Everything of ours is in place: what grows from here is the agent's.
            if (what == "memory") {
                std::ofstream("/proc/self/clear_refs") << "5";
                before = residentKiB("VmRSS:");
            }
            const auto start = Clock::now();
            session.sendRequest(request) << body;
            if (what == "memory") {
                body = std::string();
                body.shrink_to_fit();
            }
            Poco::Net::HTTPResponse response;
            std::istream& in = session.receiveResponse(response);
            // The answer is only counted, never held: its bytes are not the agent's.
            char buffer[1 << 16];
            while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
            }
            times.push_back(seconds(start));
            if (response.getStatus() != 200) {
                std::fprintf(stderr, "sign failed with %d\n", static_cast<int>(response.getStatus()));
                return 1;
            }
            peak = residentKiB("VmHWM:");
        }
        agent.stop();
        if (what == "sign") {
            std::printf("agent_sign_s %.4f\nagent_sign_last_s %.4f\n", median(times), times.back());
        } else {
            std::printf("body_bytes %zu\nagent_peak_growth_bytes %ld\n", bodySize, (peak - before) * 1024);
        }
        return 0;
    }
    std::fprintf(stderr, "unknown subcommand\n");
    return 2;
}
