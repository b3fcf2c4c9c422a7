#include "ui/AppRulesList.h"

#include "app/MainForm.h"

namespace pavise {

TfrmAppRulesList::TfrmAppRulesList(QWidget* parent) : QWidget(parent) { setObjectName(QStringLiteral("frmAppRulesList")); }

TfrmAppRulesList::~TfrmAppRulesList() { frmAppRulesList = nullptr; }

}  // namespace pavise
