#pragma once

#include "common/FinalTryQuestion.h"
#include "common/PinEntry.h"
#include "common/PromptCooldown.h"
#include "common/SiteConsent.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class wxDialog;
class wxWindow;

namespace DigitalSignature::Gui {

// The card holder's answers on the card's last PIN try, asked from a request's worker thread on the
// GUI thread, where `ask` shows the question and returns what the holder chose; the worker waits.
class FinalTryPrompt {
public:
    // Queues a task for the GUI thread; false when it was not queued (the application is ending).
    // A queued task may still be dropped unrun: that counts as no answer.
    using RunOnGuiThread = std::function<bool(std::function<void()>)>;
    // Shows the question for `origin` for at most `timeout` on the GUI thread.
    using Ask = std::function<FinalTryAnswer(const std::string& origin, std::chrono::milliseconds timeout)>;

    // The agent's value: a page waits at most a minute for the card holder.
    static constexpr std::chrono::milliseconds defaultTimeout{60000};
    // How much longer than the question's own time the worker waits for the GUI thread to get to it.
    static constexpr std::chrono::milliseconds guiThreadGrace{5000};
    // A question that would be on screen for less than this is not shown at all.
    static constexpr std::chrono::milliseconds shortestQuestion{1000};

    FinalTryPrompt(RunOnGuiThread runOnGuiThread, Ask ask, std::chrono::milliseconds timeout = defaultTimeout,
                   std::chrono::milliseconds grace = guiThreadGrace);

    // Called on a worker thread. No answer in time, a GUI thread that never gets to the question, or a
    // question dropped unasked is `unanswered`. A question that reaches the GUI thread after the
    // worker gave up is not shown, and an answer given after that does not count.
    FinalTryAnswer operator()(const std::string& origin) const;

private:
    RunOnGuiThread runOnGuiThread;
    Ask ask;
    std::chrono::milliseconds timeout;
    std::chrono::milliseconds grace;
};

// The agent's dialogs for request threads (the final-try question and the PIN entry): the one road from
// request threads to the toolkit, and the dialogs on screen, so that quitting can answer them instead of
// destroying a dialog from under its modal loop.
class FinalTryDialogs : public std::enable_shared_from_this<FinalTryDialogs> {
public:
    // The confirmation for the service: a FinalTryDialog over `parent()` (or alone when it is null).
    FinalTryConfirmation confirmation(std::function<wxWindow*()> parent, std::chrono::milliseconds timeout);
    // The PIN entry for the service: a PinEntryDialog over `parent()`, one at a time (PIN_ENTRY_BUSY for
    // any other request meanwhile); each question is answered within `timeout` (PIN_ENTRY_TIMED_OUT).
    PinEntry pinEntry(std::function<wxWindow*()> parent, std::chrono::milliseconds timeout,
                      std::chrono::milliseconds grace = FinalTryPrompt::guiThreadGrace);
    // The site's consent window for the service: a ConsentDialog over `parent()` (or alone), answered
    // within `timeout` (unanswered after it).
    ConsentQuestion consentQuestion(std::function<wxWindow*()> parent, std::chrono::milliseconds timeout);
    // From now on a page whose PIN dialog the card holder cancelled or let run out cannot open another
    // at once (PROMPT_COOLDOWN).
    void setCooldown(std::shared_ptr<PromptCooldown> pause) { cooldown = std::move(pause); }

    // Between one request's PIN dialog on its worker thread and the dialog on the GUI thread.
    struct PinExchange;

    // GUI thread. From now on no request thread reaches the toolkit and every question is refused
    // unshown; dialogs on screen are ended as refused. True while questions are still on their way
    // (a dialog still has its modal loop to unwind, or a question is queued): `whenSettled` then runs
    // on the GUI thread once the last one has been answered.
    bool refuseAll(std::function<void()> whenSettled);

private:
    // Any thread: queues `task` on the GUI thread unless the application is ending.
    bool post(std::function<void()> task);
    // GUI thread, after each posted task.
    void taskDone();
    FinalTryAnswer ask(wxWindow* parent, const std::string& origin, std::chrono::milliseconds limit);
    ConsentAnswer askConsent(wxWindow* parent, const std::string& origin, std::chrono::milliseconds limit);
    // GUI thread: runs the dialog's modal loop, with the dialog among those on screen meanwhile.
    int showModal(wxDialog& dialog);
    // GUI thread: shows (or updates) the exchange's dialog.
    void showPin(const std::shared_ptr<PinExchange>& exchange, wxWindow* parent, const PinPrompt& prompt,
                 std::chrono::milliseconds limit);
    // GUI thread: the exchange's dialog goes.
    void closePin(const std::shared_ptr<PinExchange>& exchange);
    // Any thread: the request's PIN dialog has ended; another may open.
    void pinDialogEnded();
    friend class HolderPinDialog;

    std::mutex mutex;
    bool closing = false;
    // Posted tasks not yet run to their end.
    int outstanding = 0;
    std::function<void()> whenSettled;
    // GUI thread only: the dialogs whose modal loop runs.
    std::vector<wxDialog*> onScreen;
    // A request's PIN dialog is open (one at a time).
    bool pinDialogOpen = false;
    // GUI thread only: the PIN dialogs on screen.
    std::vector<std::shared_ptr<PinExchange>> pinsOnScreen;
    std::shared_ptr<PromptCooldown> cooldown;
};

}  // namespace DigitalSignature::Gui
