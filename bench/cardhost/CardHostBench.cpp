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

// One library with the token opened and logged in, and its two keys found.
struct OpenCard {
    OpenCard(Pkcs11Library::Placement placement, const std::string& pin) : library(nullptr, placement) {
        library.load("libakisp11.so");
        library.initialize();
        slot = library.getSlotList().at(0);
        session = library.openSession(slot);
        library.login(session, pin);
        rsa = library.findKey(session, CKO_PRIVATE_KEY, "\x01");
        ec = library.findKey(session, CKO_PRIVATE_KEY, "\x02");
    }
    ~OpenCard() {
        library.logout(session);
        library.closeSession(session);
        library.finalize();
    }

    Pkcs11Library library;
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE session = 0;
    FoundKey rsa, ec;
};

double median(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// The two placements take turns round by round, so that the load of a shared machine falls on both alike.
void compare(const char* name, int rounds, OpenCard& inProcess, OpenCard& hosted,
             const std::function<void(OpenCard&)>& call) {
    std::vector<double> a, b;
    for (int i = 0; i < rounds; ++i) {
        for (auto [card, times] : {std::pair{&inProcess, &a}, std::pair{&hosted, &b}}) {
            const auto start = std::chrono::steady_clock::now();
            call(*card);
            times->push_back(
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        }
    }
    std::printf("%-36s %12.1f %12.1f %12.1f\n", name, median(a), median(b), median(b) - median(a));
}

}  // namespace

int main(int argc, char** argv) {
    std::ifstream pinFile(argc > 1 ? argv[1] : "pin");
    std::string pin;
    std::getline(pinFile, pin);
    OpenCard inProcess(Pkcs11Library::Placement::inProcess, pin);
    OpenCard hosted(Pkcs11Library::Placement::cardHost, pin);
    const std::string data = "<ds:SignedInfo>" + std::string(500, 'a') + "</ds:SignedInfo>";
    std::printf("%-36s %12s %12s %12s\n", "median per call (microseconds)", "in process", "card host",
                "added");
    compare("getSlotList (2x C_GetSlotList)", 3000, inProcess, hosted,
            [](OpenCard& c) { c.library.getSlotList(); });
    compare("tokenFlags (C_GetTokenInfo)", 3000, inProcess, hosted,
            [](OpenCard& c) { c.library.tokenFlags(c.slot); });
    compare("findCertificates (2 certificates)", 500, inProcess, hosted,
            [](OpenCard& c) { c.library.findCertificates(c.session, CKO_CERTIFICATE); });
    compare("signRsa (digest + C_Sign, RSA-2048)", 300, inProcess, hosted,
            [&](OpenCard& c) { c.library.signRsa(c.session, c.rsa.handle, data); });
    compare("signEcdsa (digest + C_Sign, P-384)", 300, inProcess, hosted,
            [&](OpenCard& c) { c.library.signEcdsa(c.session, c.ec.handle, data); });
    return 0;
}
