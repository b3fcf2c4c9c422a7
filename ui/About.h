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

// Shows the about box without its close link for at least a whole second,
// processing events meanwhile.
void ShowSplash();

}  // namespace pavise
