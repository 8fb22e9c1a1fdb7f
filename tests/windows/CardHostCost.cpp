// What a call costs through the card host on Windows (under wine in CI): the same Pkcs11Library calls
// on the fault module with the module in this process and in a card host, median of many rounds each.
// Not a test: it prints figures.
//   windows_card_host_cost    (beside fakep11.dll and the card host; writes its own card script)
#include "card/Pkcs11Library.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

using DigitalSignature::Gui::FoundKey;
using DigitalSignature::Gui::Pkcs11Library;

namespace {

struct OpenCard {
    explicit OpenCard(Pkcs11Library::Placement placement) : library(nullptr, placement) {
        library.load("fakep11.dll");
        library.initialize();
        slot = library.getSlotList().at(0);
        session = library.openSession(slot);
        library.login(session, std::string("1234"));
        rsa = library.findKey(session, CKO_PRIVATE_KEY, "\x01");
    }
    ~OpenCard() {
        try {
            library.logout(session);
            library.closeSession(session);
            library.finalize();
        } catch (...) {
        }
    }

    Pkcs11Library library;
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE session = 0;
    FoundKey rsa;
};

double median(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// The two placements take turns round by round, so that the load of a shared machine falls on both.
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

int main() {
    char folder[MAX_PATH];
    const DWORD length = GetTempPathA(MAX_PATH, folder);
    const std::string script = std::string(folder, length) + "varno-card-host-cost.script";
    std::ofstream(script)
        << "pin 1234\nobject certificate id=01 value=30820102\n"
           "object certificate id=0a0b value=3082aabbcc\nobject private-key id=01 keytype=rsa\n";
    _putenv_s("FAKEP11_SCRIPT", script.c_str());
    _putenv_s("FAKEP11_LOG", "");
    const auto started = std::chrono::steady_clock::now();
    { OpenCard first(Pkcs11Library::Placement::cardHost); }
    std::printf(
        "start a card host, load the module, open and log in: %.1f ms\n",
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
    OpenCard inProcess(Pkcs11Library::Placement::inProcess);
    OpenCard hosted(Pkcs11Library::Placement::cardHost);
    const std::string data = "<ds:SignedInfo>" + std::string(500, 'a') + "</ds:SignedInfo>";
    std::printf("%-36s %12s %12s %12s\n", "median per call (microseconds)", "in process", "card host",
                "added");
    compare("getSlotList (2x C_GetSlotList)", 1000, inProcess, hosted,
            [](OpenCard& c) { c.library.getSlotList(); });
    compare("findCertificates (2 certificates)", 300, inProcess, hosted,
            [](OpenCard& c) { c.library.findCertificates(c.session, CKO_CERTIFICATE); });
    compare("signRsa (digest + C_Sign)", 300, inProcess, hosted,
            [&](OpenCard& c) { c.library.signRsa(c.session, c.rsa.handle, data); });
    std::remove(script.c_str());
    return 0;
}
