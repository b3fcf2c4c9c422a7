#include "ui/TDIState.h"

#include "app/MainForm.h"

namespace pavise {

TfrmTDIState::TfrmTDIState(QWidget* parent) : QWidget(parent) { setObjectName(QStringLiteral("frmTDIState")); }

TfrmTDIState::~TfrmTDIState() { frmTDIState = nullptr; }

}  // namespace pavise
