#include "ui/IPRulesList.h"

#include "app/MainForm.h"

namespace pavise {

TfrmIPRulesList::TfrmIPRulesList(QWidget* parent) : QWidget(parent) { setObjectName(QStringLiteral("frmIPRulesList")); }

TfrmIPRulesList::~TfrmIPRulesList() { frmIPRulesList = nullptr; }

}  // namespace pavise
