/*
 * Decides whether a site may use the agent and asks the card holder when nothing is decided yet. A
 * request looks for an earlier decision in the administrator's file, this session and the user's
 * file; failing that, it opens the one question window allowed at a time. Requests from the same
 * site wait for that answer, while those from another site are turned away. The mutex guards the
 * session decisions, the callbacks and the state of the open question, but is released while the
 * window is open and while files are read or written.
 */
#include "common/SiteConsent.h"

#include "common/DisplayText.h"

#include <Poco/JSON/Array.h>

#include <algorithm>
#include <stdexcept>

namespace DigitalSignature::Gui {

namespace {

// An origin in a log row: the page's text, as data.
std::string shown(const std::string& origin) {
    return displayText(origin, 120);
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

const char* describeDecision(SiteDecision decision) {
    switch (decision) {
        case SiteDecision::allowedForSession:
            return "Bu oturumda izinli";
        case SiteDecision::allowedAlways:
            return "Her zaman izinli";
        case SiteDecision::allowedByAdministrator:
            return "Yönetici izin verdi";
        case SiteDecision::refused:
            return "İzin verilmedi";
    }
    // Reached only by a value outside the enumerators.
    return "";
}

SiteConsent::SiteConsent(std::shared_ptr<SettingsStore> settings, std::shared_ptr<PromptCooldown> cooldown)
    : settings(std::move(settings)), cooldown(std::move(cooldown)) {}

// Until this has supplied a question, an undecided site is answered as if the question had timed
// out.
void SiteConsent::connect(ConsentQuestion ask, Log log, std::function<void()> onChange) {
    std::lock_guard<std::mutex> lock(mutex);
    question = std::move(ask);
    agentLog = std::move(log);
    changed = std::move(onChange);
}

// The first source that knows the site wins: the administrator's list overrides a refusal in this
// session, and that refusal overrides a permission saved in the user's file.
std::optional<SiteDecision> SiteConsent::decisionFor(const std::string& origin) {
    if (contains(SettingsStore::stringList(*settings->machine(), allowedOriginsMember), origin))
        return SiteDecision::allowedByAdministrator;
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto decided = session.find(origin);
        if (decided != session.end()) return decided->second;
    }
    if (contains(SettingsStore::stringList(*settings->user(), allowedOriginsMember), origin))
        return SiteDecision::allowedAlways;
    return std::nullopt;
}

// Looks at the session alone, without reading a file. A site with no decision passes here and is
// dealt with by require.
void SiteConsent::refuseAtOnce(const std::string& origin) {
    if (origin.empty()) return;
    std::lock_guard<std::mutex> lock(mutex);
    const auto decided = session.find(origin);
    if (decided != session.end() && decided->second == SiteDecision::refused)
        throw std::runtime_error(originNotAllowedCode);
}

// Returns normally only when the site may go on; each other outcome throws its own code. A request
// without an origin is not asked about.
void SiteConsent::require(const std::string& origin, const Log& log) {
    if (origin.empty()) return;
    const std::optional<SiteDecision> decided = decisionFor(origin);
    if (decided == SiteDecision::refused) throw std::runtime_error(originNotAllowedCode);
    if (decided) return;

    ConsentQuestion ask;
    unsigned long turn = 0;
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (asking && *asking == origin) {
            // The window for this site is open already: its one answer counts for every request.
            const unsigned long waitingFor = askedCount;
            // The count moves only once an answer is stored, so a spurious wake-up goes back to
            // waiting: a request that arrived at 4 goes on when it sees 5.
            answered.wait(lock, [&] { return askedCount != waitingFor; });
            const ConsentAnswer answer = *lastAnswer;
            if (answer == ConsentAnswer::unanswered) throw std::runtime_error(consentTimedOutCode);
            if (answer == ConsentAnswer::refuse) throw std::runtime_error(originNotAllowedCode);
            return;
        }
        if (asking) throw std::runtime_error(consentBusyCode);
        // A decision may have come while this request read the files.
        const auto now = session.find(origin);
        if (now != session.end()) {
            if (now->second == SiteDecision::refused) throw std::runtime_error(originNotAllowedCode);
            return;
        }
        // Checked before the question is claimed, so a throw here leaves no state to undo.
        cooldown->check(origin);
        if (!question) throw std::runtime_error(consentTimedOutCode);
        // Claims the single question under the same lock as the checks above, so two requests
        // cannot both open a window.
        asking = origin;
        // Copied so that the window can be run without the mutex; otherwise requests that should
        // wait or be turned away would block on the lock instead.
        ask = question;
        turn = askedCount;
    }

    log("Site izni soruluyor: " + shown(origin));
    ConsentAnswer answer = ConsentAnswer::unanswered;
    try {
        answer = ask(origin);
    } catch (...) {
        // A window that could not be shown is no consent.
    }
    bool remembered = true;
    if (answer == ConsentAnswer::allowAlways) {
        try {
            settings->updateUser([&](Poco::JSON::Object& user) {
                // The list is read again inside the update, so origins saved in the meantime are
                // kept.
                std::vector<std::string> allowed = SettingsStore::stringList(user, allowedOriginsMember);
                if (!contains(allowed, origin)) allowed.push_back(origin);
                Poco::JSON::Array::Ptr list = new Poco::JSON::Array;
                for (const auto& value : allowed) list->add(value);
                user.set(allowedOriginsMember, list);
            });
        } catch (...) {
            remembered = false;
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        // A saved permission needs no session entry, since the user's file answers from now on. An
        // unanswered question records no decision, only a pause, after which the site may be asked
        // about again.
        switch (answer) {
            case ConsentAnswer::allowForSession:
                session[origin] = SiteDecision::allowedForSession;
                break;
            case ConsentAnswer::allowAlways:
                // Unwritten, it still holds until the agent ends.
                if (remembered)
                    session.erase(origin);
                else
                    session[origin] = SiteDecision::allowedForSession;
                break;
            case ConsentAnswer::refuse:
                session[origin] = SiteDecision::refused;
                break;
            case ConsentAnswer::unanswered:
                cooldown->start(origin);
                break;
        }
        // Released together with storing the answer and raising the count, so a waiting request
        // never sees the new count without an answer.
        asking.reset();
        lastAnswer = answer;
        askedCount = turn + 1;
    }
    answered.notify_all();

    switch (answer) {
        case ConsentAnswer::allowForSession:
            log("Site izni verildi (bu oturum): " + shown(origin));
            break;
        case ConsentAnswer::allowAlways:
            log(remembered ? "Site izni verildi (her zaman): " + shown(origin)
                           : "Site izni verildi; ayarlar dosyasına yazılamadığı için yalnızca bu oturumda "
                             "geçerli: " +
                                 shown(origin));
            break;
        case ConsentAnswer::refuse:
            log("Site izni verilmedi: " + shown(origin));
            break;
        case ConsentAnswer::unanswered:
            log("Site izni yanıtsız kaldı; site birkaç saniye yeni pencere açamaz: " + shown(origin));
            break;
    }
    // Comes before the throws below, so listeners also hear of a refusal or a timeout.
    notifyChanged();
    if (answer == ConsentAnswer::refuse) throw std::runtime_error(originNotAllowedCode);
    if (answer == ConsentAnswer::unanswered) throw std::runtime_error(consentTimedOutCode);
}

// Lists the administrator's sites first, then the holder's, each group sorted by origin and each
// origin once.
std::vector<SiteRow> SiteConsent::sites() {
    std::vector<SiteRow> rows;
    std::vector<std::string> administrator =
        SettingsStore::stringList(*settings->machine(), allowedOriginsMember);
    // Sorted first because std::unique removes only neighbouring duplicates.
    std::sort(administrator.begin(), administrator.end());
    administrator.erase(std::unique(administrator.begin(), administrator.end()), administrator.end());
    for (const auto& origin : administrator) rows.push_back({origin, SiteDecision::allowedByAdministrator});
    std::map<std::string, SiteDecision> holder;
    for (const auto& origin : SettingsStore::stringList(*settings->user(), allowedOriginsMember))
        holder[origin] = SiteDecision::allowedAlways;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Session decisions overwrite saved ones, as in decisionFor: a site saved as allowed but
        // refused in this session is listed as refused.
        for (const auto& [origin, decision] : session) holder[origin] = decision;
    }
    for (const auto& [origin, decision] : holder) {
        if (!contains(administrator, origin)) rows.push_back({origin, decision});
    }
    return rows;
}

// The file is changed first, so if that throws, the session decision stays as well. The
// administrator's list is not touched, and a site on it remains allowed.
void SiteConsent::forget(const std::string& origin) {
    bool wasRemembered = contains(SettingsStore::stringList(*settings->user(), allowedOriginsMember), origin);
    if (wasRemembered) {
        settings->updateUser([&](Poco::JSON::Object& user) {
            Poco::JSON::Array::Ptr list = new Poco::JSON::Array;
            for (const auto& value : SettingsStore::stringList(user, allowedOriginsMember)) {
                // Leaves out every copy of the origin, should the file list it more than once.
                if (value != origin) list->add(value);
            }
            user.set(allowedOriginsMember, list);
        });
    }
    Log log;
    {
        std::lock_guard<std::mutex> lock(mutex);
        session.erase(origin);
        log = agentLog;
    }
    if (log) log("Site kararı kaldırıldı; site bir sonraki isteğinde yeniden sorulacak: " + shown(origin));
    notifyChanged();
}

void SiteConsent::notifyChanged() {
    std::function<void()> tell;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Copied and called after the lock is released, because the listener may call sites(),
        // which takes the same non-recursive mutex.
        tell = changed;
    }
    if (tell) tell();
}

}  // namespace DigitalSignature::Gui
