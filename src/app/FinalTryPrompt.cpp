#include "app/FinalTryPrompt.h"

#include "ui/ConsentDialog.h"
#include "ui/FinalTryDialog.h"
#include "ui/PinEntryDialog.h"

#include <wx/app.h>

#include <algorithm>
#include <condition_variable>
#include <optional>
#include <stdexcept>
#include <utility>

namespace DigitalSignature::Gui {

namespace {

using Clock = std::chrono::steady_clock;

// One question between the worker that waits and the GUI thread that asks it; `unanswered` is the
// answer when none came.
template <typename Answer, Answer unanswered>
class Question {
public:
    // The first answer counts; none counts once the worker has given up.
    void settle(Answer answer) {
        std::lock_guard<std::mutex> lock(mutex);
        if (gaveUp || answered) return;
        answered = answer;
        changed.notify_all();
    }
    bool stillWanted() {
        std::lock_guard<std::mutex> lock(mutex);
        return !gaveUp && !answered;
    }
    Answer awaitUntil(Clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(mutex);
        if (!changed.wait_until(lock, deadline, [this] { return answered.has_value(); })) {
            gaveUp = true;
            return unanswered;
        }
        return *answered;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<Answer> answered;
    bool gaveUp = false;
};

// Travels with the GUI task: when the last copy of the task goes, run or dropped unrun (the toolkit
// discards its queue as the application ends), a question still open is settled as unanswered at once.
template <typename Answer, Answer unanswered>
struct Ticket {
    std::shared_ptr<Question<Answer, unanswered>> question;
    explicit Ticket(std::shared_ptr<Question<Answer, unanswered>> question) : question(std::move(question)) {}
    ~Ticket() { question->settle(unanswered); }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
};

// Asks on the GUI thread from a worker, which waits at most `timeout` + `grace`. A question that
// reaches the GUI thread after the worker gave up is not shown, and an answer given after that does
// not count. `refusedUnqueued` answers when the question could not even be queued.
template <typename Answer, Answer unanswered>
Answer askFromWorker(const std::function<bool(std::function<void()>)>& runOnGuiThread,
                     const std::function<Answer(std::chrono::milliseconds)>& ask,
                     std::chrono::milliseconds timeout, std::chrono::milliseconds grace,
                     Answer refusedUnqueued) {
    using Asked = Question<Answer, unanswered>;
    auto question = std::make_shared<Asked>();
    const Clock::time_point deadline = Clock::now() + timeout + grace;
    auto ticket = std::make_shared<Ticket<Answer, unanswered>>(question);
    const bool queued = runOnGuiThread([ticket, ask, timeout, deadline] {
        if (!ticket->question->stillWanted()) return;
        // Off the screen before the worker stops waiting, so that an answer on screen still counts.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()) -
                          FinalTryPrompt::shortestQuestion;
        const std::chrono::milliseconds limit = std::min(timeout, left);
        if (limit < FinalTryPrompt::shortestQuestion) return;
        Answer result = unanswered;
        try {
            result = ask(limit);
        } catch (...) {
            // A question that could not be shown is no consent.
        }
        ticket->question->settle(result);
    });
    // Only the task holds the ticket now: if it is dropped, the wait below ends at once.
    ticket.reset();
    if (!queued) return refusedUnqueued;
    return question->awaitUntil(deadline);
}

}  // namespace

struct FinalTryDialogs::PinExchange {
    std::mutex mutex;
    std::condition_variable changed;
    // A question is asked and not yet answered.
    bool waiting = false;
    std::optional<PinEntryStatus> status;
    std::string pin;
    // GUI thread only.
    PinEntryDialog* dialog = nullptr;
    bool closed = false;

    ~PinExchange() { wipe(pin); }

    // The first answer to the question asked counts; any other is dropped. `typed` is wiped either way.
    void settle(PinEntryStatus answer, std::string& typed) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (waiting && !status) {
                status = answer;
                pin.swap(typed);
                changed.notify_all();
            }
        }
        wipe(typed);
    }
};

namespace {

using PinExchange = FinalTryDialogs::PinExchange;

// Travels with a PIN question's GUI task: a task dropped unrun answers the question as given up.
struct PinTicket {
    std::shared_ptr<PinExchange> exchange;
    bool ran = false;
    explicit PinTicket(std::shared_ptr<PinExchange> exchange) : exchange(std::move(exchange)) {}
    ~PinTicket() {
        if (ran) return;
        std::string none;
        exchange->settle(PinEntryStatus::cancelled, none);
    }
    PinTicket(const PinTicket&) = delete;
    PinTicket& operator=(const PinTicket&) = delete;
};

}  // namespace

// One request's PIN dialog, seen from its worker thread.
class HolderPinDialog : public PinDialog {
public:
    HolderPinDialog(std::shared_ptr<FinalTryDialogs> dialogs, std::function<wxWindow*()> parent,
                    std::chrono::milliseconds timeout, std::chrono::milliseconds grace,
                    std::shared_ptr<PromptCooldown> cooldown)
        : dialogs(std::move(dialogs)),
          parent(std::move(parent)),
          timeout(timeout),
          grace(grace),
          cooldown(std::move(cooldown)),
          exchange(std::make_shared<PinExchange>()) {}

    ~HolderPinDialog() override {
        dialogs->post([dialogs = dialogs, exchange = exchange] { dialogs->closePin(exchange); });
        dialogs->pinDialogEnded();
    }

    PinEntryStatus ask(const PinPrompt& prompt, std::string& pin) override {
        // Only the first question: a wrong PIN's second question belongs to the same dialog.
        if (cooldown && !asked) cooldown->check(prompt.origin);
        asked = true;
        const PinEntryStatus status = askOnScreen(prompt, pin);
        if (cooldown && status != PinEntryStatus::entered) cooldown->start(prompt.origin);
        return status;
    }

    void showPinPad(const PinPrompt& prompt) override { show(prompt, nullptr); }

private:
    PinEntryStatus askOnScreen(const PinPrompt& prompt, std::string& pin) {
        {
            std::lock_guard<std::mutex> lock(exchange->mutex);
            exchange->waiting = true;
            exchange->status.reset();
        }
        const Clock::time_point deadline = Clock::now() + timeout + grace;
        auto ticket = std::make_shared<PinTicket>(exchange);
        show(prompt, ticket);
        // Only the task holds the ticket now: if it is dropped, the wait below ends at once.
        ticket.reset();
        std::unique_lock<std::mutex> lock(exchange->mutex);
        const bool answered =
            exchange->changed.wait_until(lock, deadline, [this] { return exchange->status.has_value(); });
        exchange->waiting = false;
        if (!answered) return PinEntryStatus::timedOut;
        pin.swap(exchange->pin);
        wipe(exchange->pin);
        return *exchange->status;
    }

    void show(const PinPrompt& prompt, const std::shared_ptr<PinTicket>& ticket) {
        const bool queued = dialogs->post(
            [dialogs = dialogs, exchange = exchange, parent = parent, prompt, timeout = timeout, ticket] {
                if (ticket) ticket->ran = true;
                dialogs->showPin(exchange, parent(), prompt, timeout);
            });
        if (!queued && ticket) ticket->ran = false;
    }

    std::shared_ptr<FinalTryDialogs> dialogs;
    std::function<wxWindow*()> parent;
    std::chrono::milliseconds timeout;
    std::chrono::milliseconds grace;
    std::shared_ptr<PromptCooldown> cooldown;
    bool asked = false;
    std::shared_ptr<PinExchange> exchange;
};

FinalTryPrompt::FinalTryPrompt(RunOnGuiThread runOnGuiThread, Ask ask, std::chrono::milliseconds timeout,
                               std::chrono::milliseconds grace)
    : runOnGuiThread(std::move(runOnGuiThread)), ask(std::move(ask)), timeout(timeout), grace(grace) {}

FinalTryAnswer FinalTryPrompt::operator()(const std::string& origin) const {
    return askFromWorker<FinalTryAnswer, FinalTryAnswer::unanswered>(
        runOnGuiThread, [ask = ask, origin](std::chrono::milliseconds limit) { return ask(origin, limit); },
        timeout, grace, FinalTryAnswer::refused);
}

FinalTryConfirmation FinalTryDialogs::confirmation(std::function<wxWindow*()> parent,
                                                   std::chrono::milliseconds timeout) {
    std::weak_ptr<FinalTryDialogs> weak = weak_from_this();
    const FinalTryPrompt prompt(
        [weak](std::function<void()> task) {
            const auto dialogs = weak.lock();
            return dialogs != nullptr && dialogs->post(std::move(task));
        },
        [weak, parent](const std::string& origin, std::chrono::milliseconds limit) {
            const auto dialogs = weak.lock();
            if (dialogs == nullptr) return FinalTryAnswer::refused;
            return dialogs->ask(parent(), origin, limit);
        },
        timeout);
    return [prompt](const std::string& origin) { return prompt(origin); };
}

PinEntry FinalTryDialogs::pinEntry(std::function<wxWindow*()> parent, std::chrono::milliseconds timeout,
                                   std::chrono::milliseconds grace) {
    std::weak_ptr<FinalTryDialogs> weak = weak_from_this();
    return [weak, parent, timeout, grace]() -> std::unique_ptr<PinDialog> {
        const auto dialogs = weak.lock();
        if (dialogs == nullptr) throw std::runtime_error(pinEntryCancelledCode);
        {
            std::lock_guard<std::mutex> lock(dialogs->mutex);
            if (dialogs->closing) throw std::runtime_error(pinEntryCancelledCode);
            if (dialogs->pinDialogOpen) throw std::runtime_error(pinEntryBusyCode);
            dialogs->pinDialogOpen = true;
        }
        return std::make_unique<HolderPinDialog>(dialogs, parent, timeout, grace, dialogs->cooldown);
    };
}

ConsentQuestion FinalTryDialogs::consentQuestion(std::function<wxWindow*()> parent,
                                                 std::chrono::milliseconds timeout) {
    std::weak_ptr<FinalTryDialogs> weak = weak_from_this();
    return [weak, parent, timeout](const std::string& origin) {
        return askFromWorker<ConsentAnswer, ConsentAnswer::unanswered>(
            [weak](std::function<void()> task) {
                const auto dialogs = weak.lock();
                return dialogs != nullptr && dialogs->post(std::move(task));
            },
            [weak, parent, origin](std::chrono::milliseconds limit) {
                const auto dialogs = weak.lock();
                if (dialogs == nullptr) return ConsentAnswer::unanswered;
                return dialogs->askConsent(parent(), origin, limit);
            },
            timeout, FinalTryPrompt::guiThreadGrace, ConsentAnswer::unanswered);
    };
}

void FinalTryDialogs::pinDialogEnded() {
    std::lock_guard<std::mutex> lock(mutex);
    pinDialogOpen = false;
}

void FinalTryDialogs::showPin(const std::shared_ptr<PinExchange>& exchange, wxWindow* parent,
                              const PinPrompt& prompt, std::chrono::milliseconds limit) {
    bool ending = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        ending = closing;
    }
    if (ending || exchange->closed) {
        std::string none;
        exchange->settle(PinEntryStatus::cancelled, none);
        return;
    }
    if (exchange->dialog == nullptr) {
        std::weak_ptr<PinExchange> weakExchange = exchange;
        std::weak_ptr<FinalTryDialogs> weakDialogs = weak_from_this();
        exchange->dialog =
            new PinEntryDialog(parent, [weakExchange, weakDialogs](PinEntryStatus status, std::string& pin) {
                const auto answered = weakExchange.lock();
                if (answered == nullptr) return;
                answered->settle(status, pin);
                // Given up or unanswered: the dialog goes at once. A typed PIN keeps it open, waiting
                // for the card's answer.
                const auto dialogs = weakDialogs.lock();
                if (status != PinEntryStatus::entered && dialogs != nullptr) dialogs->closePin(answered);
            });
        pinsOnScreen.push_back(exchange);
    }
    if (prompt.pinPad) {
        exchange->dialog->showPinPad(prompt);
    } else {
        exchange->dialog->ask(prompt, static_cast<int>(limit.count()));
    }
}

void FinalTryDialogs::closePin(const std::shared_ptr<PinExchange>& exchange) {
    exchange->closed = true;
    if (exchange->dialog != nullptr) {
        exchange->dialog->silence();
        exchange->dialog->Hide();
        exchange->dialog->Destroy();
        exchange->dialog = nullptr;
    }
    pinsOnScreen.erase(std::remove(pinsOnScreen.begin(), pinsOnScreen.end(), exchange), pinsOnScreen.end());
}

bool FinalTryDialogs::post(std::function<void()> task) {
    // Held while queueing: refuseAll cannot return, and the application cannot go, while a request
    // thread is inside the toolkit.
    std::lock_guard<std::mutex> lock(mutex);
    if (closing || wxTheApp == nullptr) return false;
    ++outstanding;
    wxTheApp->CallAfter([self = shared_from_this(), task = std::move(task)] {
        task();
        self->taskDone();
    });
    return true;
}

void FinalTryDialogs::taskDone() {
    std::function<void()> settled;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (--outstanding == 0 && closing) settled = std::exchange(whenSettled, nullptr);
    }
    if (settled) settled();
}

bool FinalTryDialogs::refuseAll(std::function<void()> settled) {
    bool pending = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        closing = true;
        pending = outstanding != 0;
        if (pending) whenSettled = std::move(settled);
    }
    // PIN dialogs are not modal: they are given up and go at once.
    for (const auto& exchange : std::vector<std::shared_ptr<PinExchange>>(pinsOnScreen)) {
        std::string none;
        exchange->settle(PinEntryStatus::cancelled, none);
        closePin(exchange);
    }
    if (!pending) return false;
    // The dialog lives on the stack of its ShowModal: it is ended here and goes when that returns.
    // A site's question goes unanswered: the holder did not refuse it, the agent is ending.
    for (wxDialog* dialog : onScreen) {
        if (!dialog->IsModal()) continue;
        dialog->EndModal(dynamic_cast<ConsentDialog*>(dialog) != nullptr ? ConsentDialog::noAnswerId
                                                                         : FinalTryDialog::refuseId);
    }
    return true;
}

int FinalTryDialogs::showModal(wxDialog& dialog) {
    // Known while its modal loop runs, so that quitting can end it instead of destroying it.
    onScreen.push_back(&dialog);
    struct Leave {
        std::vector<wxDialog*>& onScreen;
        wxDialog* dialog;
        ~Leave() { onScreen.erase(std::find(onScreen.begin(), onScreen.end(), dialog)); }
    } leave{onScreen, &dialog};
    dialog.Raise();
    return dialog.ShowModal();
}

ConsentAnswer FinalTryDialogs::askConsent(wxWindow* parent, const std::string& origin,
                                          std::chrono::milliseconds limit) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (closing) return ConsentAnswer::unanswered;
    }
    ConsentDialog dialog(parent, origin, static_cast<int>(limit.count()));
    switch (showModal(dialog)) {
        case ConsentDialog::allowForSessionId:
            return ConsentAnswer::allowForSession;
        case ConsentDialog::allowAlwaysId:
            return ConsentAnswer::allowAlways;
        case ConsentDialog::refuseId:
            return ConsentAnswer::refuse;
        default:
            return ConsentAnswer::unanswered;
    }
}

FinalTryAnswer FinalTryDialogs::ask(wxWindow* parent, const std::string& origin,
                                    std::chrono::milliseconds limit) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (closing) return FinalTryAnswer::refused;
    }
    FinalTryDialog dialog(parent, origin, static_cast<int>(limit.count()));
    switch (showModal(dialog)) {
        case FinalTryDialog::confirmId:
            return FinalTryAnswer::confirmed;
        case FinalTryDialog::refuseId:
            return FinalTryAnswer::refused;
        default:
            return FinalTryAnswer::unanswered;
    }
}

}  // namespace DigitalSignature::Gui
