// Latency of the agent's endpoints over loopback, in-process, and the process's peak memory.
// Card endpoints run when a SoftHSM token is reachable (run.sh sets that up); document signing
// also needs the helper jar beside the binary.
#include "ServiceFixture.h"
#include "card/Pkcs11Library.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

using DigitalSignature::Gui::Pkcs11Library;
using DigitalSignature::Gui::Testing::HttpReply;
using DigitalSignature::Gui::Testing::RunningService;

namespace {

// One request to repeat and time, with the status that counts as success. The name and method
// pointers are not owned, so they must outlive the case; main passes string literals.
struct Case {
    const char* name;
    const char* method;
    std::string target;
    std::string body;
    int expectedStatus;
    // Must be at least 1: run() indexes into the sorted samples and has no branch for an empty
    // list.
    int rounds;
};

// Scans for the line that starts with the label and cuts off its six characters, so the result
// keeps the padding and the unit. Where the file or the line is absent, the loop just ends and
// "unknown" is returned.
std::string peakResidentMemory() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return line.substr(6);
    return "unknown";
}

void run(const RunningService& service, const Case& c) {
    std::vector<double> milliseconds;
    for (int i = 0; i < c.rounds; ++i) {
        // Only the request lies between the two clock readings; checking the status and storing
        // the sample are not timed.
        const auto start = std::chrono::steady_clock::now();
        const HttpReply reply = service.request(c.method, c.target, c.body);
        const auto end = std::chrono::steady_clock::now();
        // One wrong status abandons the case without any figures, since a failed request's time
        // would distort them. The remaining cases still run.
        if (reply.status != c.expectedStatus) {
            std::printf("%-34s unexpected status %d: %s\n", c.name, reply.status, reply.body.c_str());
            return;
        }
        milliseconds.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    std::sort(milliseconds.begin(), milliseconds.end());
    // Needs the sorted order from above. The index is truncated, not interpolated: 500 samples
    // give 249 for the median (249.5) and 449 for p90 (449.1); 5 samples give 2 and 3.
    const auto at = [&](double q) {
        return milliseconds[static_cast<size_t>(q * (milliseconds.size() - 1))];
    };
    std::printf("%-34s rounds %4d  median %8.2f ms  p90 %8.2f ms  max %8.2f ms\n", c.name, c.rounds, at(0.5),
                at(0.9), milliseconds.back());
}

}  // namespace

int main() {
    std::vector<Case> cases{
        {"OPTIONS preflight", "OPTIONS", "/certificate", "", 200, 500},
        {"unknown path (404)", "GET", "/nothing", "", 404, 500},
        {"body not JSON (400)", "POST", "/signature/signedinfo", "x", 400, 500},
    };
    if (std::getenv("SOFTHSM2_CONF") != nullptr) {
        // Holds no quote or backslash, so it can be spliced into the JSON body below unescaped.
        const std::string xml = "<doc>" + std::string(10 * 1024, 'a') + "</doc>";
        std::ifstream certificateFile(
            std::getenv("VARNO_BENCH_RSA_CERT_B64") ? std::getenv("VARNO_BENCH_RSA_CERT_B64") : "");
        std::string certificate;
        // Reads the first line only, so the certificate's Base64 must not be wrapped. If the file
        // cannot be read the string stays empty and the signing case is left out.
        std::getline(certificateFile, certificate);
        cases.push_back({"GET /certificate (SoftHSM)", "GET", "/certificate", "", 200, 200});
        cases.push_back(
            {"SignedInfo, RSA-2048", "POST", "/signature/signedinfo",
             R"({"certificate":{"keyId":"AQ=="},"signedInfo":"PGE+PC9hPg==","pin":"1234","base64":true})",
             200, 200});
        cases.push_back(
            {"SignedInfo, EC P-384", "POST", "/signature/signedinfo",
             R"({"certificate":{"keyId":"Ag=="},"signedInfo":"PGE+PC9hPg==","pin":"1234","base64":true})",
             200, 200});
        if (!certificate.empty())
            cases.push_back({"sign 10 KB XML (helper + card)", "POST", "/signature",
                             R"({"certificate":{"keyId":"AQ==","value":")" + certificate +
                                 R"("},"document":")" + xml + R"(","pin":"1234"})",
                             200, 5});
    }
    // The card endpoints with the module in the agent's own process (as before the card host) and in a
    // card host (as the agent runs), one service each.
    for (const auto placement : {Pkcs11Library::Placement::inProcess, Pkcs11Library::Placement::cardHost}) {
        // Set before the service is constructed, so that it starts under the placement being
        // measured. The service is destroyed at the end of each pass, before the next placement is
        // set.
        Pkcs11Library::setDefaultPlacementForTesting(placement);
        std::printf("-- module %s\n", placement == Pkcs11Library::Placement::inProcess
                                          ? "in the agent's process"
                                          : "in a card host");
        RunningService service;
        for (const Case& c : cases) run(service, c);
    }
    // A high-water mark never falls, so this one figure covers both placements together.
    std::printf("peak resident memory of the process:%s\n", peakResidentMemory().c_str());
    return 0;
}
