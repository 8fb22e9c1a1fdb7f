// What a call costs through the card host: the same Pkcs11Library calls on a SoftHSM token with the
// module in this process and in a card host, median of many rounds each. run.sh sets up the token.
#include "card/Pkcs11Library.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

using DigitalSignature::Gui::FoundKey;
using DigitalSignature::Gui::Pkcs11Library;

namespace {

double medianMicroseconds(int rounds, const std::function<void()>& call) {
    std::vector<double> times;
    times.reserve(static_cast<size_t>(rounds));
    for (int i = 0; i < rounds; ++i) {
        const auto start = std::chrono::steady_clock::now();
        call();
        times.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

struct Figures {
    double slotList, tokenFlags, certificates, signRsa, signEcdsa;
};

Figures measure(Pkcs11Library::Placement placement, const std::string& pin) {
    Pkcs11Library library(nullptr, placement);
    library.load("libakisp11.so");
    library.initialize();
    const CK_SLOT_ID slot = library.getSlotList().at(0);
    const CK_SESSION_HANDLE session = library.openSession(slot);
    library.login(session, pin);
    const FoundKey rsa = library.findKey(session, CKO_PRIVATE_KEY, "\x01");
    const FoundKey ec = library.findKey(session, CKO_PRIVATE_KEY, "\x02");
    const std::string data = "<ds:SignedInfo>" + std::string(500, 'a') + "</ds:SignedInfo>";
    Figures figures{};
    figures.slotList = medianMicroseconds(3000, [&] { library.getSlotList(); });
    figures.tokenFlags = medianMicroseconds(3000, [&] { library.tokenFlags(slot); });
    figures.certificates =
        medianMicroseconds(500, [&] { library.findCertificates(session, CKO_CERTIFICATE); });
    figures.signRsa = medianMicroseconds(300, [&] { library.signRsa(session, rsa.handle, data); });
    figures.signEcdsa = medianMicroseconds(300, [&] { library.signEcdsa(session, ec.handle, data); });
    library.logout(session);
    library.closeSession(session);
    library.finalize();
    return figures;
}

}  // namespace

int main(int argc, char** argv) {
    std::ifstream pinFile(argc > 1 ? argv[1] : "pin");
    std::string pin;
    std::getline(pinFile, pin);
    const Figures inProcess = measure(Pkcs11Library::Placement::inProcess, pin);
    const Figures hosted = measure(Pkcs11Library::Placement::cardHost, pin);
    std::printf("%-36s %12s %12s %12s\n", "median per call (microseconds)", "in process", "card host",
                "added");
    const auto row = [](const char* name, double a, double b) {
        std::printf("%-36s %12.1f %12.1f %12.1f\n", name, a, b, b - a);
    };
    row("getSlotList (2x C_GetSlotList)", inProcess.slotList, hosted.slotList);
    row("tokenFlags (C_GetTokenInfo)", inProcess.tokenFlags, hosted.tokenFlags);
    row("findCertificates (2 certificates)", inProcess.certificates, hosted.certificates);
    row("signRsa (digest + C_Sign, RSA-2048)", inProcess.signRsa, hosted.signRsa);
    row("signEcdsa (digest + C_Sign, P-384)", inProcess.signEcdsa, hosted.signEcdsa);
    return 0;
}
