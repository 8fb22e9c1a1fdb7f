#include "app/FinalTryPrompt.h"

#include "ui/FinalTryDialog.h"

#include <wx/app.h>

#include <algorithm>
#include <condition_variable>
#include <optional>
#include <utility>

namespace DigitalSignature::Gui {

namespace {

using Clock = std::chrono::steady_clock;

// One question between the worker that waits and the GUI thread that asks it.
class Question {
public:
    // The first answer counts; none counts once the worker has given up.
    void settle(FinalTryAnswer answer) {
        std::lock_guard<std::mutex> lock(mutex);
        if (gaveUp || answered) return;
        answered = answer;
        changed.notify_all();
    }
    bool stillWanted() {
        std::lock_guard<std::mutex> lock(mutex);
        return !gaveUp && !answered;
    }
    FinalTryAnswer awaitUntil(Clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(mutex);
        if (!changed.wait_until(lock, deadline, [this] { return answered.has_value(); })) {
            gaveUp = true;
            return FinalTryAnswer::unanswered;
        }
        return *answered;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<FinalTryAnswer> answered;
    bool gaveUp = false;
};

// Travels with the GUI task: when the last copy of the task goes, run or dropped unrun (the toolkit
// discards its queue as the application ends), a question still open is settled as unanswered at once.
struct Ticket {
    std::shared_ptr<Question> question;
    explicit Ticket(std::shared_ptr<Question> question) : question(std::move(question)) {}
    ~Ticket() { question->settle(FinalTryAnswer::unanswered); }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
};

}  // namespace

FinalTryPrompt::FinalTryPrompt(RunOnGuiThread runOnGuiThread, Ask ask, std::chrono::milliseconds timeout,
                               std::chrono::milliseconds grace)
    : runOnGuiThread(std::move(runOnGuiThread)), ask(std::move(ask)), timeout(timeout), grace(grace) {}

FinalTryAnswer FinalTryPrompt::operator()(const std::string& origin) const {
    auto question = std::make_shared<Question>();
    const Clock::time_point deadline = Clock::now() + timeout + grace;
    auto ticket = std::make_shared<Ticket>(question);
    const bool queued = runOnGuiThread([ticket, origin, ask = ask, timeout = timeout, deadline] {
        if (!ticket->question->stillWanted()) return;
        // Off the screen before the worker stops waiting, so that an answer on screen still counts.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()) - shortestQuestion;
        const std::chrono::milliseconds limit = std::min(timeout, left);
        if (limit < shortestQuestion) return;
        FinalTryAnswer result = FinalTryAnswer::unanswered;
        try {
            result = ask(origin, limit);
        } catch (...) {
            // A question that could not be shown is no consent.
        }
        ticket->question->settle(result);
    });
    // Only the task holds the ticket now: if it is dropped, the wait below ends at once.
    ticket.reset();
    if (!queued) return FinalTryAnswer::refused;
    return question->awaitUntil(deadline);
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
    {
        std::lock_guard<std::mutex> lock(mutex);
        closing = true;
        if (outstanding == 0) return false;
        whenSettled = std::move(settled);
    }
    // The dialog lives on the stack of its ShowModal: it is ended here and goes when that returns.
    for (wxDialog* dialog : onScreen) {
        if (dialog->IsModal()) dialog->EndModal(FinalTryDialog::refuseId);
    }
    return true;
}

FinalTryAnswer FinalTryDialogs::ask(wxWindow* parent, const std::string& origin,
                                    std::chrono::milliseconds limit) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (closing) return FinalTryAnswer::refused;
    }
    FinalTryDialog dialog(parent, wxString::FromUTF8(origin), static_cast<int>(limit.count()));
    onScreen.push_back(&dialog);
    struct Leave {
        std::vector<wxDialog*>& onScreen;
        wxDialog* dialog;
        ~Leave() { onScreen.erase(std::find(onScreen.begin(), onScreen.end(), dialog)); }
    } leave{onScreen, &dialog};
    dialog.Raise();
    switch (dialog.ShowModal()) {
        case FinalTryDialog::confirmId:
            return FinalTryAnswer::confirmed;
        case FinalTryDialog::refuseId:
            return FinalTryAnswer::refused;
        default:
            return FinalTryAnswer::unanswered;
    }
}

}  // namespace DigitalSignature::Gui
