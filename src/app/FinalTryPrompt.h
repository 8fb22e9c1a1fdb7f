#pragma once

#include "common/FinalTryQuestion.h"

#include <chrono>
#include <functional>
#include <string>

class wxWindow;

namespace DigitalSignature::Gui {

// The card holder's answers on the card's last PIN try, asked from a request's worker thread on the
// GUI thread, where `ask` shows the question and returns what the holder chose; the worker waits.
class FinalTryPrompt {
public:
    // Runs a task on the GUI thread, later; the toolkit's CallAfter in the agent.
    using RunOnGuiThread = std::function<void(std::function<void()>)>;
    // Shows the question for `origin` for at most `timeout` on the GUI thread.
    using Ask = std::function<FinalTryAnswer(const std::string& origin, std::chrono::milliseconds timeout)>;

    // The agent's value: a page waits at most a minute for the card holder.
    static constexpr std::chrono::milliseconds defaultTimeout{60000};

    FinalTryPrompt(RunOnGuiThread runOnGuiThread, Ask ask,
                   std::chrono::milliseconds timeout = defaultTimeout);

    // Called on a worker thread. No answer in time (or a GUI thread that never gets to the question)
    // is `unanswered`.
    FinalTryAnswer operator()(const std::string& origin) const;

private:
    RunOnGuiThread runOnGuiThread;
    Ask ask;
    std::chrono::milliseconds timeout;
};

// The agent's prompt: FinalTryDialog over the main window, shown through the running application.
FinalTryConfirmation finalTryDialogConfirmation(std::function<wxWindow*()> parent,
                                                std::chrono::milliseconds timeout);

}  // namespace DigitalSignature::Gui
