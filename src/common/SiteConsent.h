#pragma once

#include "common/PromptCooldown.h"
#include "common/Settings.h"

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace DigitalSignature::Gui {

// What the card holder (or the administrator) decided for one site.
enum class SiteDecision { allowedForSession, allowedAlways, allowedByAdministrator, refused };

// The holder's answer in the site's consent window.
enum class ConsentAnswer { allowForSession, allowAlways, refuse, unanswered };

// Asks the card holder about `origin` and waits for the answer (or its time limit). The desktop side
// provides it.
using ConsentQuestion = std::function<ConsentAnswer(const std::string& origin)>;

struct SiteRow {
    std::string origin;
    SiteDecision decision;
};

// Which sites may reach the card: the holder allows a site once, for this run of the agent or for
// good, or refuses it for this run; the administrator may allow sites machine-wide. A site not yet
// decided gets one window at a time; requests of the same site wait for its one answer.
class SiteConsent {
public:
    using Log = std::function<void(const std::string&)>;

    // The per-user file's member that lists the sites allowed for good; the machine-wide file has the
    // same member.
    static constexpr const char* allowedOriginsMember = "allowedOrigins";

    SiteConsent(std::shared_ptr<SettingsStore> settings, std::shared_ptr<PromptCooldown> cooldown);

    // Set once, before requests come: the window, the agent's own log rows (a decision taken back in
    // the "Siteler" view) and who wants to know that the list changed (that view). Any may be empty.
    void connect(ConsentQuestion question, Log agentLog, std::function<void()> changed);

    // Before any card or desktop work of a request that names `origin` (empty: a program on this
    // computer, which needs no consent). Throws ORIGIN_NOT_ALLOWED, PROMPT_COOLDOWN, CONSENT_BUSY or
    // CONSENT_TIMED_OUT; returns when the site may go on. `log` takes the request's rows.
    void require(const std::string& origin, const Log& log);
    // A refused site is turned away before its body is read; nothing else is decided here.
    void refuseAtOnce(const std::string& origin);

    // Every decided site: administrator's first, then the holder's, each in the order of their name.
    std::vector<SiteRow> sites();
    // The holder takes back a decision of theirs (the administrator's stay); the next request of the
    // site asks again.
    void forget(const std::string& origin);

private:
    std::optional<SiteDecision> decisionFor(const std::string& origin);
    void notifyChanged();

    std::shared_ptr<SettingsStore> settings;
    std::shared_ptr<PromptCooldown> cooldown;
    ConsentQuestion question;
    Log agentLog;
    std::function<void()> changed;

    std::mutex mutex;
    std::condition_variable answered;
    // This run's decisions (the lasting ones are in the settings file).
    std::map<std::string, SiteDecision> session;
    // The site whose window is open, and the answer once it came.
    std::optional<std::string> asking;
    std::optional<ConsentAnswer> lastAnswer;
    unsigned long askedCount = 0;
};

constexpr const char* originNotAllowedCode = "ORIGIN_NOT_ALLOWED";
constexpr const char* consentBusyCode = "CONSENT_BUSY";
constexpr const char* consentTimedOutCode = "CONSENT_TIMED_OUT";

// "(bu oturum)" and the like: the decision as the "Siteler" view names it.
const char* describeDecision(SiteDecision decision);

}  // namespace DigitalSignature::Gui
