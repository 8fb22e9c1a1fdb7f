// Answers of a broken card host: whatever lengths and counts it claims, the agent takes them for a host
// that stopped answering, and sizes nothing from a number before the bytes behind it have come. The
// host here is a stand-in shell that writes fixed bytes; allocations are counted (its own program).

#include "CountedAllocation.h"
#include "Failures.h"
#include "card/ModuleConnection.h"
#include "card/Pkcs11Library.h"

#include <gtest/gtest.h>

#include <functional>

using namespace DigitalSignature::Gui;
using namespace DigitalSignature::Gui::Testing;

namespace {

std::string bytes(std::initializer_list<int> values) {
    std::string text;
    for (const int value : values) text.push_back(static_cast<char>(value));
    return text;
}

// A whole frame: the length the body really has, then the body.
std::string frame(const std::string& body) {
    WireWriter length;
    length.u32(static_cast<std::uint32_t>(body.size()));
    return length.message() + body;
}

// The bytes as a printf format of octal escapes.
std::string printfFormat(const std::string& bytes) {
    std::string format;
    char escape[8];
    for (const unsigned char byte : bytes) {
        std::snprintf(escape, sizeof escape, "\\%03o", byte);
        format += escape;
    }
    return format;
}

// A host that answers the load, then writes `rest` (the broken answer) and either closes its output or
// keeps it open without another byte; it reads every request.
Pkcs11Library::Connector standInHost(const std::string& rest, bool staysSilent) {
    const std::string script = "printf '" + printfFormat(frame(bytes({0})) + rest) + "'; " +
                               (staysSilent ? "" : "exec >&-; ") + "exec cat >/dev/null";
    return [script] { return connectHostProgram(nullptr, "/bin/sh", {"-c", script}); };
}

TEST(HostAnswerTest, BrokenAnswersAreAHostThatStoppedAnsweringAndAllocateNothingLarge) {
    Pkcs11Library::setCallLimitsForTesting(std::chrono::milliseconds(500), std::chrono::milliseconds(500));
    const std::function<void(Pkcs11Library&)> listSlots = [](Pkcs11Library& l) { l.getSlotList(); };
    const std::function<void(Pkcs11Library&)> findCertificates = [](Pkcs11Library& l) {
        l.findCertificates(1, CKO_CERTIFICATE);
    };
    const struct {
        const char* name;
        std::string answer;
        const std::function<void(Pkcs11Library&)>& call;
        bool staysSilent;
    } cases[] = {
        {"a slot count of 4294967295 and no slots", frame(bytes({0, 0xFF, 0xFF, 0xFF, 0xFF})), listSlots,
         false},
        {"a certificate count of 4294967295 and no certificates", frame(bytes({0, 0xFF, 0xFF, 0xFF, 0xFF})),
         findCertificates, false},
        {"three slots announced, one sent", frame(bytes({0, 3, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0})), listSlots,
         false},
        {"an answer cut inside a slot handle", frame(bytes({0, 1, 0, 0, 0, 1, 2, 3})), listSlots, false},
        {"an identifier longer than the rest of the answer",
         frame(bytes({0, 1, 0, 0, 0, 0xF0, 0xFF, 0xFF, 0xFF, 'a', 'b'})), findCertificates, false},
        {"a failure text longer than the rest of the answer", frame(bytes({1, 0xFF, 0xFF, 0xFF, 0x7F, 'x'})),
         listSlots, false},
        {"an empty answer", frame(""), listSlots, false},
        {"400 MB announced, 8 bytes sent", bytes({0x00, 0x84, 0xD7, 0x17, 0, 0, 0, 0, 0, 0, 0, 0}), listSlots,
         false},
        {"400 MB announced, nothing sent, the host silent", bytes({0x00, 0x84, 0xD7, 0x17}), listSlots, true},
        {"a length beyond any message", bytes({0xFF, 0xFF, 0xFF, 0xFF}), listSlots, false},
        {"a length cut short", bytes({5, 0}), listSlots, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pkcs11Library library(standInHost(c.answer, c.staysSilent));
        ASSERT_NO_THROW(library.load("libvarno-stand-in.so"));
        std::string error;
        const std::size_t growth = peakGrowth([&] { error = errorOf([&] { c.call(library); }); });
        EXPECT_EQ(error, "SMART_CARD_NOT_RESPONDING");
        EXPECT_LT(growth, 1024u * 1024u);
    }
    Pkcs11Library::setCallLimitsForTesting(Pkcs11Library::cardCallLimit, Pkcs11Library::readerEntryLimit);
}

// The same stand-in answering well: the checks refuse nothing that a sound host sends.
TEST(HostAnswerTest, SoundAnswersAreRead) {
    WireWriter slots;
    slots.u8(0).u32(2).u64(7).u64(0x80000000);
    WireWriter certificates;
    certificates.u8(0).u32(1).bytes("\x01").bytes("0\x82");
    Pkcs11Library listing(standInHost(frame(slots.message()), false));
    listing.load("libvarno-stand-in.so");
    EXPECT_EQ(listing.getSlotList(), (std::vector<CK_SLOT_ID>{7, 0x80000000}));
    Pkcs11Library finding(standInHost(frame(certificates.message()), false));
    finding.load("libvarno-stand-in.so");
    const auto objects = finding.findCertificates(1, CKO_CERTIFICATE);
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects[0].identifier, "\x01");
    EXPECT_EQ(objects[0].value, "0\x82");
}

}  // namespace
