#include "ui/Config.h"

#include "app/MainForm.h"

namespace pavise {

TfrmConfig::TfrmConfig(QWidget* parent) : QWidget(parent) { setObjectName(QStringLiteral("frmConfig")); }

TfrmConfig::~TfrmConfig() { frmConfig = nullptr; }

}  // namespace pavise
