#include "app/FinalTryPrompt.h"

#include "ui/FinalTryDialog.h"

#include <wx/app.h>

#include <future>
#include <memory>

namespace DigitalSignature::Gui {

namespace {

// How much longer than the dialog's own time the worker waits before it gives up on the GUI thread.
constexpr std::chrono::seconds guiThreadGrace{5};

}  // namespace

FinalTryPrompt::FinalTryPrompt(RunOnGuiThread runOnGuiThread, Ask ask, std::chrono::milliseconds timeout)
    : runOnGuiThread(std::move(runOnGuiThread)), ask(std::move(ask)), timeout(timeout) {}

FinalTryAnswer FinalTryPrompt::operator()(const std::string& origin) const {
    auto answer = std::make_shared<std::promise<FinalTryAnswer>>();
    std::future<FinalTryAnswer> answered = answer->get_future();
    runOnGuiThread([answer, origin, ask = ask, timeout = timeout] {
        FinalTryAnswer result = FinalTryAnswer::unanswered;
        try {
            result = ask(origin, timeout);
        } catch (...) {
            // A question that could not be shown is no consent.
        }
        answer->set_value(result);
    });
    if (answered.wait_for(timeout + guiThreadGrace) != std::future_status::ready)
        return FinalTryAnswer::unanswered;
    return answered.get();
}

FinalTryConfirmation finalTryDialogConfirmation(std::function<wxWindow*()> parent,
                                                std::chrono::milliseconds timeout) {
    const FinalTryPrompt prompt(
        [](std::function<void()> task) {
            if (wxTheApp != nullptr) wxTheApp->CallAfter(std::move(task));
        },
        [parent](const std::string& origin, std::chrono::milliseconds limit) {
            FinalTryDialog dialog(parent(), wxString::FromUTF8(origin), static_cast<int>(limit.count()));
            dialog.Raise();
            switch (dialog.ShowModal()) {
                case FinalTryDialog::confirmId:
                    return FinalTryAnswer::confirmed;
                case FinalTryDialog::refuseId:
                    return FinalTryAnswer::refused;
                default:
                    return FinalTryAnswer::unanswered;
            }
        },
        timeout);
    return [prompt](const std::string& origin) { return prompt(origin); };
}

}  // namespace DigitalSignature::Gui
