/*
 * Routes messages and questions to the installed hooks, or to a fallback where a hook is empty.
 */
#include "store/Dialogs.h"

#include <iostream>

namespace store {

TDialogHooks& DialogHooks() {
    // Built on the first call, so it can be used even while other static objects are being
    // initialised.
    static TDialogHooks hooks;
    return hooks;
}

void ShowMessage(const std::string& text) {
    if (DialogHooks().ShowMessage)
        DialogHooks().ShowMessage(text);
    else
        std::cerr << text << "\n";
}

void ShowError(const std::exception& error) {
    if (DialogHooks().ShowError)
        DialogHooks().ShowError(error.what());
    else
        std::cerr << error.what() << "\n";
}

int AskConfirm(const std::string& question) {
    return DialogHooks().AskConfirm ? DialogHooks().AskConfirm(question) : kAnswerClosed;
}

}  // namespace store
