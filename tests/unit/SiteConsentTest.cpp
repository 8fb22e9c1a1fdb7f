// Which sites may use the card: the holder's decisions, kept for this run or for good, the
// administrator's machine-wide list, and one question at a time. The holder is played by a function.

#include "common/SiteConsent.h"

#include <Poco/File.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Path.h>
#include <Poco/TemporaryFile.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace DigitalSignature::Gui {
namespace {

const std::string site = "https://ebys.ornek.gov.tr";
const std::string other = "https://baska.example";

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::string& path, const std::string& text) {
    // std::ofstream creates no folders, so the parent must exist first. The stream is a temporary,
    // closed at the end of its statement, so the text is written out before a run starts.
    Poco::File(Poco::Path(path).parent()).createDirectories();
    std::ofstream(path) << text;
}

// The error code `work` throws, or "" when it returns.
template <typename Work>
std::string codeOf(Work&& work) {
    try {
        work();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return {};
}

class SiteConsentTest : public ::testing::Test {
protected:
    SiteConsentTest() {
        // Only the top folder is made. The user and machine folders don't exist yet, so an
        // "always" answer can last only if the store creates the way to its file.
        folder.createDirectories();
        files.user = folder.path() + "/user/varno-imza/settings.json";
        files.machine = folder.path() + "/machine/settings.json";
    }

    // A run of the agent: the decisions of this run are its own, the lasting ones are in the files.
    std::shared_ptr<SiteConsent> start(std::chrono::milliseconds pause = std::chrono::milliseconds(5000)) {
        // The store and the cooldown are new in each run and only the two paths are shared, so a
        // second start() sees nothing of the first but what reached the files.
        auto consent = std::make_shared<SiteConsent>(std::make_shared<SettingsStore>(files),
                                                     std::make_shared<PromptCooldown>(pause));
        consent->connect(
            [this](const std::string& origin) {
                // `answer` is read when the question comes, so a test may change it after start().
                // The callbacks hold `this`, so a run must not call them once the fixture is gone.
                ++asked;
                askedFor = origin;
                return answer;
            },
            [this](const std::string& line) { agentRows.push_back(line); }, [this] { ++changes; });
        return consent;
    }

    std::string require(SiteConsent& consent, const std::string& origin) {
        return codeOf(
            [&] { consent.require(origin, [this](const std::string& line) { rows.push_back(line); }); });
    }

    Poco::TemporaryFile folder;
    SettingsFiles files;
    ConsentAnswer answer = ConsentAnswer::allowForSession;
    int asked = 0;
    int changes = 0;
    std::string askedFor;
    std::vector<std::string> rows;
    std::vector<std::string> agentRows;
};

TEST_F(SiteConsentTest, EachAnswerHoldsAsLongAsItSays) {
    struct Case {
        const char* name;
        ConsentAnswer answer;
        std::string first, again, afterRestart;
        bool askedAfterRestart;
        const char* row;
    };
    const Case cases[] = {
        {"this session", ConsentAnswer::allowForSession, "", "", "", true, "Site izni verildi (bu oturum): "},
        {"always", ConsentAnswer::allowAlways, "", "", "", false, "Site izni verildi (her zaman): "},
        {"refused", ConsentAnswer::refuse, "ORIGIN_NOT_ALLOWED", "ORIGIN_NOT_ALLOWED", "", true,
         "Site izni verilmedi: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Otherwise "always" would leave the site allowed in the file, and the "refused" case
        // would then get "" without a question.
        if (Poco::File(files.user).exists()) Poco::File(files.user).remove();
        asked = 0;
        rows.clear();
        answer = c.answer;
        {
            auto consent = start();
            EXPECT_EQ(require(*consent, site), c.first);
            EXPECT_EQ(askedFor, site);
            EXPECT_EQ(require(*consent, site), c.again);
            // Decided: never asked twice in one run.
            EXPECT_EQ(asked, 1);
            ASSERT_FALSE(rows.empty());
            EXPECT_EQ(rows.back(), c.row + site);
        }
        // The next run: the holder is asked again unless the answer was for good.
        answer = ConsentAnswer::allowForSession;
        auto restarted = start();
        EXPECT_EQ(require(*restarted, site), c.afterRestart);
        // `asked` is not reset between the two runs: "refused" counts 1 + 1 = 2, while "always"
        // stays at 1 because the second run finds the site in the file.
        EXPECT_EQ(asked, c.askedAfterRestart ? 2 : 1);
    }
}

TEST_F(SiteConsentTest, AlwaysIsWrittenBesideWhatTheFileAlreadyHolds) {
    writeFile(files.user,
              R"({"timestampServers": [{"name": "kamu"}], "allowedOrigins": ["https://a.example"]})");
    answer = ConsentAnswer::allowAlways;
    auto consent = start();
    EXPECT_EQ(require(*consent, site), "");
    const auto written = Poco::JSON::Parser().parse(readFile(files.user)).extract<Poco::JSON::Object::Ptr>();
    EXPECT_EQ(SettingsStore::stringList(*written, "allowedOrigins"),
              (std::vector<std::string>{"https://a.example", site}));
    EXPECT_EQ(written->getArray("timestampServers")->size(), 1u);
}

TEST_F(SiteConsentTest, AnUnreadableSettingsFileIsNeverOverwritten) {
    const std::string broken = "{ \"allowedOrigins\": [ \"https://a.example\" ";  // cut short
    writeFile(files.user, broken);
    answer = ConsentAnswer::allowAlways;
    auto consent = start();
    // Allowed for this run only, and said so; the holder's file stays as it was.
    EXPECT_EQ(require(*consent, site), "");
    EXPECT_EQ(readFile(files.user), broken);
    EXPECT_NE(rows.back().find("yalnızca bu oturumda"), std::string::npos) << rows.back();
    EXPECT_EQ(require(*consent, site), "");
    EXPECT_EQ(asked, 1);
}

TEST_F(SiteConsentTest, TheAdministratorsSitesNeedNoQuestionAndStay) {
    writeFile(files.machine, R"({"allowedOrigins": ["https://ebys.ornek.gov.tr"]})");
    auto consent = start();
    EXPECT_EQ(require(*consent, site), "");
    EXPECT_EQ(asked, 0);
    // forget() has no hold on the administrator's list: the site still passes unasked and remains
    // the one entry in sites().
    consent->forget(site);
    EXPECT_EQ(require(*consent, site), "");
    EXPECT_EQ(asked, 0);
    const auto sites = consent->sites();
    ASSERT_EQ(sites.size(), 1u);
    EXPECT_EQ(sites[0].decision, SiteDecision::allowedByAdministrator);
}

TEST_F(SiteConsentTest, AForgottenDecisionAsksAgainAndIsLogged) {
    // The first decision lasts in the file, the second only in its run. The second round relies on
    // forget() having taken the site out of the file; left there, it would be allowed unasked and
    // the count would end at 1 instead of 2.
    for (ConsentAnswer decided : {ConsentAnswer::allowAlways, ConsentAnswer::refuse}) {
        asked = 0;
        answer = decided;
        auto consent = start();
        require(*consent, site);
        ASSERT_EQ(consent->sites().size(), 1u);
        consent->forget(site);
        EXPECT_TRUE(consent->sites().empty());
        EXPECT_EQ(agentRows.back(),
                  "Site kararı kaldırıldı; site bir sonraki isteğinde yeniden sorulacak: " + site);
        answer = ConsentAnswer::allowForSession;
        EXPECT_EQ(require(*consent, site), "");
        EXPECT_EQ(asked, 2);
    }
    EXPECT_GT(changes, 0);
}

TEST_F(SiteConsentTest, ProgramsOnThisComputerAreNotAsked) {
    auto consent = start();
    // The default answer would also give "", so the count of 0 is what shows that an empty origin
    // passes without a question.
    EXPECT_EQ(require(*consent, ""), "");
    EXPECT_EQ(asked, 0);
}

TEST_F(SiteConsentTest, NoAnswerRefusesThisRequestOnlyAndPausesTheSite) {
    answer = ConsentAnswer::unanswered;
    // The pause is 300 ms so that the 400 ms sleep below outlasts it; the second request must come
    // before it ends.
    auto consent = start(std::chrono::milliseconds(300));
    EXPECT_EQ(require(*consent, site), "CONSENT_TIMED_OUT");
    // Reopened at once: turned away without a window.
    EXPECT_EQ(require(*consent, site), "PROMPT_COOLDOWN");
    EXPECT_EQ(asked, 1);
    // Another site is not paused.
    answer = ConsentAnswer::allowForSession;
    EXPECT_EQ(require(*consent, other), "");
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(require(*consent, site), "");
    // The site, the other site, then the first again: the request turned away during the pause is
    // not counted.
    EXPECT_EQ(asked, 3);
}

TEST_F(SiteConsentTest, OneWindowAtATimeAndTheSameSiteWaitsForItsAnswer) {
    // Built by hand because this holder must block until released, which the fixture's callback
    // can't do. It also requires a run to work without the log and change callbacks.
    auto consent = std::make_shared<SiteConsent>(std::make_shared<SettingsStore>(files),
                                                 std::make_shared<PromptCooldown>());
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    bool release = false;
    std::atomic<int> questions{0};
    consent->connect(
        [&](const std::string&) {
            ++questions;
            std::unique_lock<std::mutex> lock(mutex);
            open = true;
            changed.notify_all();
            // wait() gives up the mutex while the window stays open, so the test thread can take
            // it to see `open` and to set `release`.
            changed.wait(lock, [&] { return release; });
            return ConsentAnswer::allowForSession;
        },
        nullptr, nullptr);
    const auto ask = [&](const std::string& origin) {
        // launch::async gives each request its own thread; a deferred one would not start before
        // get(), and wait_for() would report deferred instead of timeout.
        return std::async(std::launch::async, [&, origin] {
            return codeOf([&] { consent->require(origin, [](const std::string&) {}); });
        });
    };
    auto first = ask(site);
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return open; }));
    }
    auto sameSite = ask(site);
    EXPECT_EQ(sameSite.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    // Another site cannot stack a window on the holder.
    EXPECT_EQ(ask(other).get(), "CONSENT_BUSY");
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Set under the mutex so that the change can't fall between the waiter's check of
        // `release` and its sleep, where the notification would be lost.
        release = true;
    }
    changed.notify_all();
    EXPECT_EQ(first.get(), "");
    EXPECT_EQ(sameSite.get(), "");
    EXPECT_EQ(questions, 1);
}

TEST_F(SiteConsentTest, ARefusedSiteIsTurnedAwayBeforeItsBodyIsRead) {
    answer = ConsentAnswer::refuse;
    auto consent = start();
    // A site without a decision passes this check; a stored refusal throws, and it holds for that
    // origin alone, as the last line shows.
    EXPECT_EQ(codeOf([&] { consent->refuseAtOnce(site); }), "");
    require(*consent, site);
    EXPECT_EQ(codeOf([&] { consent->refuseAtOnce(site); }), "ORIGIN_NOT_ALLOWED");
    EXPECT_EQ(codeOf([&] { consent->refuseAtOnce(other); }), "");
}

}  // namespace
}  // namespace DigitalSignature::Gui
