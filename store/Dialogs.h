// The few dialogs the store needs, reached through hooks that the user
// interface sets at start-up (and tests capture). Until then messages go to
// standard error and questions count as closed without an answer.
#pragma once

#include <exception>
#include <functional>
#include <string>

namespace store {

inline constexpr int kAnswerOk = 6;      // 确定
inline constexpr int kAnswerCancel = 7;  // 取消
inline constexpr int kAnswerClosed = 2;

struct TDialogHooks {
    std::function<void(const std::string&)> ShowMessage;  // plain message box
    std::function<void(const std::string&)> ShowError;    // the standard error box
    std::function<int(const std::string&)> AskConfirm;    // kAnswerOk / kAnswerCancel / kAnswerClosed
};

TDialogHooks& DialogHooks();

void ShowMessage(const std::string& text);
void ShowError(const std::exception& error);
int AskConfirm(const std::string& question);

}  // namespace store
