// The about box, also shown for a second as the start-up splash.
#pragma once

#include <QDialog>

#include "ui/Buttons.h"

namespace pavise {

class TfrmAbout : public QDialog {
    Q_OBJECT
public:
    explicit TfrmAbout(QWidget* owner = nullptr);

    void imgLogoClick() { close(); }
    void lblCloseClick() { close(); }

    TLabel* imgLogo;
    TLabel* lblVersion;
    TLabel* lblClose;
};

}  // namespace pavise
