// The card holder's side of signing, against the fault module: a key that asks for its PIN before
// every signature, a reader with its own PIN pad, the codes after a last wrong try and a card pulled
// mid-signature, the card let go while the holder is asked, and the bounded wait for a busy card.

#include "CardTestSupport.h"
#include "Crypto.h"
#include "Failures.h"
#include "Files.h"
#include "Waiting.h"

#include "card/Client.h"
#include "signing/Signer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace DigitalSignature::Gui;
using Testing::errorOf;
using Testing::FakeModule;
using Testing::logField;

namespace {

const CertificateEntry key01{"AQ==", ""};
const char pinPadLine[] = "PIN kodu kart okuyucunun tuş takımından isteniyor.";

std::string card(const std::string& keyWords, const std::string& extra) {
    return "pin 1234\nobject private-key id=01 keytype=rsa " + keyWords + "\n" + extra;
}

// A confirmation that counts its questions and gives `answer`.
FinalTryConfirmation counting(int& asked, FinalTryAnswer answer) {
    return [&asked, answer](const std::string&) {
        ++asked;
        return answer;
    };
}

// The logins of the log as "user:pinlen" ("user:pad" for a null PIN), in order.
std::vector<std::string> logins(const FakeModule& module) {
    std::vector<std::string> result;
    for (const auto& line : module.linesOf("C_Login")) {
        const bool pad = logField(line, "pin") == "null";
        result.push_back(logField(line, "user") + ":" + (pad ? "pad" : logField(line, "pinlen")) + ":" +
                         logField(line, "rv"));
    }
    return result;
}

}  // namespace

// A key with CKA_ALWAYS_AUTHENTICATE gets C_Login(CKU_CONTEXT_SPECIFIC) between C_SignInit and C_Sign;
// that login spends a try, so the last-try guard covers it, yet the holder is asked at most once.
TEST(AlwaysAuthenticate, ContextLoginBeforeEverySignature) {
    const struct {
        const char* name;
        std::string script;
        std::string pin;
        std::vector<std::string> logins;
        int asked;
        const char* error;
    } cases[] = {
        {"ordinary key: one login", card("", ""), "1234", {"1:4:0x0"}, 0, ""},
        {"key asks again", card("alwaysauth", ""), "1234", {"1:4:0x0", "2:4:0x0"}, 0, ""},
        {"last try: asked once for both logins",
         card("alwaysauth", "pintries 1\n"),
         "1234",
         {"1:4:0x0", "2:4:0x0"},
         1,
         ""},
        {"token keeps saying last try",
         card("alwaysauth", "tokenflags CKF_USER_PIN_FINAL_TRY\n"),
         "1234",
         {"1:4:0x0", "2:4:0x0"},
         1,
         ""},
        {"context login refused",
         card("alwaysauth", "rv C_Login 2 CKR_PIN_INCORRECT\n"),
         "1234",
         {"1:4:0x0", "2:4:0xa0"},
         0,
         "CKR_PIN_INCORRECT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeModule module(c.script);
        int asked = 0;
        Signer client(std::make_shared<Client>(), nullptr, counting(asked, FinalTryAnswer::confirmed));
        std::string signature;
        EXPECT_EQ(errorOf([&] { signature = client.signSignedInfo("gemsafe", key01, "data", c.pin); }),
                  c.error);
        EXPECT_EQ(logins(module), c.logins);
        EXPECT_EQ(asked, c.asked);
        const auto calls = module.calls();
        const auto signInit = std::find(calls.begin(), calls.end(), "C_SignInit");
        const auto sign = std::find(calls.begin(), calls.end(), "C_Sign");
        if (c.logins.size() == 2 && sign != calls.end()) {
            // The context login belongs between the two signing calls.
            EXPECT_LT(std::find(signInit, calls.end(), "C_Login"), sign);
        }
        EXPECT_EQ(sign != calls.end(), !*c.error);
        EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()),
                  (std::vector<std::string>{"C_CloseSession", "C_Finalize"}));
    }
}

// A key that needs its context login but does not get it fails as the module says, and the session
// that the module logged out is not used again.
TEST(AlwaysAuthenticate, ModuleThatHidesTheAttributeFailsWithoutReuse) {
    FakeModule module(card("alwaysauth", "rv C_GetAttributeValue 2 CKR_ATTRIBUTE_TYPE_INVALID\n"));
    Signer client(std::make_shared<Client>());
    EXPECT_EQ(errorOf([&] { client.signSignedInfo("gemsafe", key01, "data", "1234"); }),
              "CKR_USER_NOT_LOGGED_IN");
    const auto calls = module.calls();
    const auto sign = std::find(calls.begin(), calls.end(), "C_Sign");
    ASSERT_NE(sign, calls.end());
    for (auto call = sign + 1; call != calls.end(); ++call) {
        // Only the slot is asked again (is the card still there?) before the card is closed.
        EXPECT_TRUE(*call == "C_GetTokenInfo" || *call == "C_GetSlotList" || *call == "C_Logout" ||
                    *call == "C_CloseSession" || *call == "C_Finalize")
            << *call;
    }
}

// A reader with its own PIN pad (CKF_PROTECTED_AUTHENTICATION_PATH) gets a null PIN, whatever the page
// sent, and the activity log says that the reader is asking.
TEST(PinPad, ReaderAsksForThePin) {
    const struct {
        const char* name;
        std::string keyWords;
        std::string pin;
        std::vector<std::string> logins;
    } cases[] = {
        {"page sent the right PIN", "", "1234", {"1:pad:0x0"}},
        {"page sent a wrong PIN", "", "0000", {"1:pad:0x0"}},
        {"page sent no PIN", "", "", {"1:pad:0x0"}},
        {"key asks again, on the pad too", "alwaysauth", "1234", {"1:pad:0x0", "2:pad:0x0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeModule module(card(c.keyWords, "tokenflags CKF_PROTECTED_AUTHENTICATION_PATH\n"));
        Signer client(std::make_shared<Client>());
        std::vector<std::string> lines;
        EXPECT_EQ(errorOf([&] {
                      client.signSignedInfo("gemsafe", key01, "data", c.pin, "",
                                            [&](const std::string& line) { lines.push_back(line); });
                  }),
                  "");
        EXPECT_EQ(logins(module), c.logins);
        EXPECT_EQ(lines, std::vector<std::string>(c.logins.size(), pinPadLine));
    }
    // Without the flag the page's PIN goes to the card and nothing is said about a reader.
    FakeModule module(card("", ""));
    Signer client(std::make_shared<Client>());
    std::vector<std::string> lines;
    client.signSignedInfo("gemsafe", key01, "data", "1234", "",
                          [&](const std::string& line) { lines.push_back(line); });
    EXPECT_EQ(logins(module), std::vector<std::string>{"1:4:0x0"});
    EXPECT_TRUE(lines.empty());
}

// A wrong PIN that has just locked the card says so; a card pulled during its own signature is told
// as removed, whatever general error the module made of it.
TEST(CardHolderCodes, LockedAfterTheLastTryAndRemovedMidSignature) {
    const struct {
        const char* name;
        std::string script;
        std::string pin;
        const char* error;
    } cases[] = {
        {"confirmed last try, wrong PIN", card("", "pintries 1\n"), "9999", "CKR_PIN_LOCKED"},
        {"wrong PIN, tries left", card("", "pintries 3\n"), "9999", "CKR_PIN_INCORRECT"},
        {"wrong PIN, module without counter", card("", ""), "9999", "CKR_PIN_INCORRECT"},
        {"wrong PIN, flags unreadable afterwards",
         card("", "pintries 1\nrv C_GetTokenInfo 2 CKR_DEVICE_ERROR\n"), "9999", "CKR_PIN_INCORRECT"},
        {"general error, token gone",
         card("", "rv C_Sign 1 CKR_GENERAL_ERROR\nrv C_GetTokenInfo 2 CKR_TOKEN_NOT_PRESENT\n"), "1234",
         "CKR_DEVICE_REMOVED"},
        {"device error, device removed",
         card("", "rv C_Sign 1 CKR_DEVICE_ERROR\nrv C_GetTokenInfo 2 CKR_DEVICE_REMOVED\n"), "1234",
         "CKR_DEVICE_REMOVED"},
        {"general error, token still there", card("", "rv C_Sign 1 CKR_GENERAL_ERROR\n"), "1234",
         "CKR_GENERAL_ERROR"},
        {"digest fails, token gone",
         card("", "rv C_DigestInit 1 CKR_FUNCTION_FAILED\nrv C_GetTokenInfo 2 CKR_TOKEN_NOT_PRESENT\n"),
         "1234", "CKR_DEVICE_REMOVED"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeModule module(c.script);
        int asked = 0;
        Signer client(std::make_shared<Client>(), nullptr, counting(asked, FinalTryAnswer::confirmed));
        EXPECT_EQ(errorOf([&] { client.signSignedInfo("gemsafe", key01, "data", c.pin); }), c.error);
        const auto calls = module.calls();
        EXPECT_EQ(calls.back(), "C_Finalize");
    }
}

// The holder is asked with the card let go: no session is open and another request may take the card
// meanwhile. Afterwards the token's flags are read again before the PIN goes to the card.
TEST(FinalTryQuestion, CardIsFreeWhileTheHolderDecides) {
    const struct {
        const char* name;
        std::string flagsMeanwhile;  // the token's flags once the holder has answered
        const char* error;
        int logins;
    } cases[] = {
        {"still the last try", "tokenflags CKF_USER_PIN_FINAL_TRY\n", "", 1},
        {"locked meanwhile", "tokenflags CKF_USER_PIN_LOCKED\n", "CKR_PIN_LOCKED", 0},
        {"refilled meanwhile", "", "", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeModule module(card("", "tokenflags CKF_USER_PIN_FINAL_TRY\n"));
        bool cardFree = false;
        std::string lastCallWhileAsking;
        std::unique_ptr<Signer> client;
        client = std::make_unique<Signer>(std::make_shared<Client>(), nullptr, [&](const std::string&) {
            lastCallWhileAsking = module.calls().back();
            // Another request's thread could take the card now.
            cardFree = std::async(std::launch::async, [&] {
                           return Client::Lock(client->client(), std::try_to_lock).ownsLock();
                       }).get();
            module.script(card("", c.flagsMeanwhile));
            return FinalTryAnswer::confirmed;
        });
        EXPECT_EQ(errorOf([&] { client->signSignedInfo("gemsafe", key01, "data", "1234"); }), c.error);
        EXPECT_TRUE(cardFree);
        EXPECT_EQ(lastCallWhileAsking, "C_Finalize");
        EXPECT_EQ(module.linesOf("C_Login").size(), static_cast<size_t>(c.logins));
        EXPECT_EQ(module.linesOf("C_GetTokenInfo").size(), 2u);
    }
}

// While a card call hangs, the queue's requests wait for the card, and once the holder is past the quick
// bound one more is refused at once; the waiters give up once the holder has held the card for the stall
// bound, newcomers are then refused at once, and the card is usable again when the call returns.
TEST(BusyCard, BoundedQueueBoundedWaitAndRecovery) {
    using namespace std::chrono;
    const auto stall = CardLock::agentLimits.stall;
    const auto quick = CardLock::agentLimits.quick;
    const int queue = CardLock::agentLimits.waiting;
    FakeModule module(card("", "sleep C_Sign 1 " + std::to_string((stall + seconds(2)).count()) + "\n"));
    Signer client(std::make_shared<Client>());
    auto signing = std::async(std::launch::async, [&] {
        return errorOf([&] { client.signSignedInfo("gemsafe", key01, "data", "1234"); });
    });
    ASSERT_TRUE(
        DigitalSignature::Gui::Testing::waitUntil([&] { return !module.linesOf("C_SignInit").empty(); }));
    const auto started = steady_clock::now();

    struct Outcome {
        std::string error;
        milliseconds after;
    };
    std::vector<std::future<Outcome>> waiters;
    for (int i = 0; i < queue; ++i) {
        waiters.push_back(std::async(std::launch::async, [&] {
            const std::string error = errorOf([&] { client.client().listCertificates("gemsafe"); });
            return Outcome{error, duration_cast<milliseconds>(steady_clock::now() - started)};
        }));
    }
    // Only once every waiter is queued and the holder is slow is one more refused at once.
    std::this_thread::sleep_until(started + quick + milliseconds(300));
    auto before = steady_clock::now();
    EXPECT_EQ(errorOf([&] { client.client().listCertificates("gemsafe"); }), "SMART_CARD_BUSY");
    EXPECT_LT(steady_clock::now() - before, milliseconds(500));

    for (auto& waiter : waiters) {
        const Outcome outcome = waiter.get();
        EXPECT_EQ(outcome.error, "SMART_CARD_BUSY");
        EXPECT_GE(outcome.after, stall - seconds(1)) << "gave up long before the stall bound";
        EXPECT_LT(outcome.after, stall + seconds(2)) << "waited for the hanging call";
    }
    // The call still hangs: past the stall bound nobody is let wait.
    before = steady_clock::now();
    EXPECT_EQ(errorOf([&] { client.client().listCertificates("gemsafe"); }), "SMART_CARD_BUSY");
    EXPECT_LT(steady_clock::now() - before, milliseconds(500));
    EXPECT_EQ(signing.get(), "");
    EXPECT_EQ(errorOf([&] { client.client().listCertificates("gemsafe"); }), "");
}

// A holder that gets on within the bound keeps its waiters: they get the card in turn.
TEST(BusyCard, WaitersOfAMovingQueueGetTheCard) {
    FakeModule module(card("", "sleep C_Sign * 400\n"));
    Signer client(std::make_shared<Client>());
    std::vector<std::future<std::string>> requests;
    for (int i = 0; i < 3; ++i) {
        requests.push_back(std::async(std::launch::async, [&] {
            return errorOf([&] { client.signSignedInfo("gemsafe", key01, "data", "1234"); });
        }));
    }
    for (auto& request : requests) EXPECT_EQ(request.get(), "");
    EXPECT_EQ(module.linesOf("C_Sign").size(), 3u);
}

namespace {

// The card holder at a PIN dialog of the test's own: answers the questions in order and keeps what
// each showed, and what the card was doing at that moment.
struct ScriptedHolder {
    struct Turn {
        PinEntryStatus status;
        std::string pin;
    };
    std::vector<Turn> turns;
    const FakeModule* module = nullptr;

    std::vector<PinPrompt> asked;
    std::vector<std::string> lastCallWhenAsked;
    std::vector<PinPrompt> pinPads;
    std::vector<std::string> lastCallWhenClosed;
    int opened = 0;

    class Dialog : public PinDialog {
    public:
        explicit Dialog(ScriptedHolder& holder) : holder(holder) {}
        ~Dialog() override { holder.lastCallWhenClosed.push_back(holder.module->calls().back()); }
        PinEntryStatus ask(const PinPrompt& prompt, std::string& pin) override {
            holder.asked.push_back(prompt);
            holder.lastCallWhenAsked.push_back(holder.module->calls().back());
            if (holder.asked.size() > holder.turns.size()) return PinEntryStatus::cancelled;
            const Turn& turn = holder.turns[holder.asked.size() - 1];
            pin = turn.pin;
            return turn.status;
        }
        void showPinPad(const PinPrompt& prompt) override { holder.pinPads.push_back(prompt); }

    private:
        ScriptedHolder& holder;
    };

    PinEntry entry() {
        return [this]() -> std::unique_ptr<PinDialog> {
            ++opened;
            return std::make_unique<Dialog>(*this);
        };
    }
};

const std::string signedData = "<ds:SignedInfo>veri</ds:SignedInfo>";

Testing::CertificateFields holderFields() {
    Testing::CertificateFields fields;
    fields.commonName = "Ayşe Yılmaz";
    fields.serialNumber = "TCKN10000000146";
    return fields;
}

// A card whose key 01 signs for real (the signature is scripted), with its certificate beside it.
struct HolderCard {
    Testing::TestRsaKey key{holderFields()};
    FakeModule module;

    explicit HolderCard(const std::string& keyWords, const std::string& extra = "") {
        Testing::writeFile(module.file("cert.der"), key.certificateDer());
        module.script(
            "pin 1234\nobject certificate id=01 value=@cert.der\nobject private-key id=01 keytype=rsa " +
            keyWords + "\nsignature " + Testing::toHex(key.sign(signedData)) + "\n" + extra);
    }
};

std::string signThroughTheDialog(ScriptedHolder& holder, const FinalTryConfirmation& confirm = nullptr) {
    Signer signer(std::make_shared<Client>(), nullptr, confirm, holder.entry());
    return errorOf([&] {
        signer.signSignedInfo(
            "gemsafe", key01, signedData,
            PinSource::fromHolder(describeSignedContent("SignedInfo (ham veri)", signedData)),
            "https://shop.example");
    });
}

}  // namespace

// A request without a PIN: the card holder is asked with the card let go, after the card and the key's
// certificate were found; a wrong PIN asks again with the card's answer, and the token's flags about
// the tries left are shown in the same dialog (no second question on the last try).
TEST(HolderPin, AskedWithTheCardLetGoAndAgainAfterAWrongPin) {
    using Status = PinEntryStatus;
    const struct {
        const char* name;
        std::string extra;
        std::vector<ScriptedHolder::Turn> turns;
        const char* error;
        std::vector<std::string> logins;
        std::vector<std::string> cardAnswers;  // shown with each question
        std::vector<bool> finalTry;
        bool countLow;
    } cases[] = {
        {"right PIN", "", {{Status::entered, "1234"}}, "", {"1:4:0x0"}, {""}, {false}, false},
        {"wrong, then right",
         "",
         {{Status::entered, "0000"}, {Status::entered, "1234"}},
         "",
         {"1:4:0xa0", "1:4:0x0"},
         {"", "Hatalı PIN kodu"},
         {false, false},
         false},
        {"wrong, then gives up",
         "",
         {{Status::entered, "99"}, {Status::cancelled, ""}},
         "PIN_ENTRY_CANCELLED",
         {"1:2:0xa0"},
         {"", "Hatalı PIN kodu"},
         {false, false},
         false},
        {"gives up", "", {{Status::cancelled, ""}}, "PIN_ENTRY_CANCELLED", {}, {""}, {false}, false},
        {"no answer", "", {{Status::timedOut, ""}}, "PIN_ENTRY_TIMED_OUT", {}, {""}, {false}, false},
        {"last try, warned in the dialog",
         "tokenflags CKF_USER_PIN_FINAL_TRY\n",
         {{Status::entered, "1234"}},
         "",
         {"1:4:0x0"},
         {""},
         {true},
         false},
        {"few tries left",
         "tokenflags CKF_USER_PIN_COUNT_LOW\n",
         {{Status::entered, "1234"}},
         "",
         {"1:4:0x0"},
         {""},
         {false},
         true},
        {"wrong PIN on the last try locks the card",
         "pintries 1\n",
         {{Status::entered, "0000"}},
         "CKR_PIN_LOCKED",
         {"1:4:0xa0"},
         {""},
         {true},
         false},
        {"locked: never asked", "tokenflags CKF_USER_PIN_LOCKED\n", {}, "CKR_PIN_LOCKED", {}, {}, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HolderCard card("", c.extra);
        ScriptedHolder holder;
        holder.module = &card.module;
        holder.turns = c.turns;
        int finalTryQuestions = 0;
        EXPECT_EQ(signThroughTheDialog(holder, counting(finalTryQuestions, FinalTryAnswer::refused)),
                  c.error);
        EXPECT_EQ(logins(card.module), c.logins);
        EXPECT_EQ(finalTryQuestions, 0) << "a second dialog";
        ASSERT_EQ(holder.asked.size(), c.cardAnswers.size());
        for (size_t i = 0; i < holder.asked.size(); ++i) {
            const PinPrompt& prompt = holder.asked[i];
            EXPECT_EQ(prompt.cardAnswer, c.cardAnswers[i]);
            EXPECT_EQ(prompt.finalTry, c.finalTry[i]);
            EXPECT_EQ(prompt.countLow, c.countLow);
            EXPECT_EQ(holder.lastCallWhenAsked[i], "C_Finalize") << "the card is held while the holder types";
            EXPECT_EQ(prompt.origin, "https://shop.example");
            EXPECT_EQ(prompt.holderName, "Ayşe Yılmaz");
            EXPECT_EQ(prompt.serialNumber, "TCKN10000000146");
            EXPECT_EQ(prompt.content, "SignedInfo (ham veri)");
            EXPECT_EQ(prompt.size, signedData.size());
            EXPECT_EQ(prompt.digestPrefix, Testing::toHex(Testing::sha256(signedData)).substr(0, 16));
            EXPECT_FALSE(prompt.signaturePin);
        }
        // One dialog for the whole request, gone when it ends.
        EXPECT_EQ(holder.opened, c.turns.empty() ? 0 : 1);
        EXPECT_EQ(holder.lastCallWhenClosed.size(), static_cast<size_t>(holder.opened));
    }
}

// Checks that need no PIN come first: no dialog for a card without the key's certificate.
TEST(HolderPin, NoDialogWhenTheKeyIsNotOnTheCard) {
    FakeModule module("pin 1234\nobject private-key id=02 keytype=rsa\n");
    ScriptedHolder holder;
    holder.module = &module;
    holder.turns = {{PinEntryStatus::entered, "1234"}};
    EXPECT_EQ(signThroughTheDialog(holder), "KEY_NOT_FOUND");
    EXPECT_EQ(holder.opened, 0);
    EXPECT_TRUE(module.linesOf("C_Login").empty());
}

// A reader with a PIN pad: the dialog shows without a field while the reader takes the PIN, and goes
// as soon as the login returns (before the card signs).
TEST(HolderPin, PinPadDialogHasNoFieldAndClosesWhenTheLoginReturns) {
    const struct {
        const char* name;
        std::string keyWords;
        std::vector<std::string> logins;
    } cases[] = {
        {"one login", "", {"1:pad:0x0"}},
        {"key asks again on the pad", "alwaysauth", {"1:pad:0x0", "2:pad:0x0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HolderCard card(c.keyWords, "tokenflags CKF_PROTECTED_AUTHENTICATION_PATH\n");
        ScriptedHolder holder;
        holder.module = &card.module;
        EXPECT_EQ(signThroughTheDialog(holder), "");
        EXPECT_EQ(logins(card.module), c.logins);
        EXPECT_TRUE(holder.asked.empty());
        ASSERT_EQ(holder.pinPads.size(), c.logins.size());
        for (const PinPrompt& prompt : holder.pinPads) {
            EXPECT_TRUE(prompt.pinPad);
            EXPECT_EQ(prompt.holderName, "Ayşe Yılmaz");
        }
        EXPECT_EQ(holder.lastCallWhenClosed, std::vector<std::string>(c.logins.size(), "C_Login"));
    }
}

// A key that asks for a PIN before every signature: a card with one PIN takes the typed PIN for both
// logins; a card with a signature PIN of its own refuses it at the key's login, and the dialog then
// asks for the signature PIN.
TEST(HolderPin, KeyLoginThatRefusesTheUserPinAsksForTheSignaturePin) {
    using Status = PinEntryStatus;
    const struct {
        const char* name;
        std::string extra;
        std::vector<ScriptedHolder::Turn> turns;
        const char* error;
        std::vector<std::string> logins;
        std::vector<bool> signaturePin;
        std::vector<std::string> cardAnswers;
    } cases[] = {
        {"one PIN", "", {{Status::entered, "1234"}}, "", {"1:4:0x0", "2:4:0x0"}, {false}, {""}},
        {"signature PIN",
         "signpin 567890\n",
         {{Status::entered, "1234"}, {Status::entered, "567890"}},
         "",
         {"1:4:0x0", "2:4:0xa0", "1:4:0x0", "2:6:0x0"},
         {false, true},
         {"", ""}},
        {"wrong signature PIN, then right",
         "signpin 567890\n",
         {{Status::entered, "1234"}, {Status::entered, "111111"}, {Status::entered, "567890"}},
         "",
         {"1:4:0x0", "2:4:0xa0", "1:4:0x0", "2:6:0xa0", "1:4:0x0", "2:6:0x0"},
         {false, true, true},
         {"", "", "Hatalı PIN kodu"}},
        {"gives up at the signature PIN",
         "signpin 567890\n",
         {{Status::entered, "1234"}, {Status::cancelled, ""}},
         "PIN_ENTRY_CANCELLED",
         {"1:4:0x0", "2:4:0xa0"},
         {false, true},
         {"", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HolderCard card("alwaysauth", c.extra);
        ScriptedHolder holder;
        holder.module = &card.module;
        holder.turns = c.turns;
        EXPECT_EQ(signThroughTheDialog(holder), c.error);
        EXPECT_EQ(logins(card.module), c.logins);
        ASSERT_EQ(holder.asked.size(), c.signaturePin.size());
        for (size_t i = 0; i < holder.asked.size(); ++i) {
            EXPECT_EQ(holder.asked[i].signaturePin, c.signaturePin[i]);
            EXPECT_EQ(holder.asked[i].cardAnswer, c.cardAnswers[i]);
            EXPECT_EQ(holder.lastCallWhenAsked[i], "C_Finalize");
        }
        EXPECT_EQ(holder.opened, 1);
    }
}
