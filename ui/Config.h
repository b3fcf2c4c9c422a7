// The settings window, embedded in the console.
#pragma once

#include <QWidget>

namespace pavise {

class TfrmConfig : public QWidget {
    Q_OBJECT
public:
    // Embedded in the console; clears frmConfig when destroyed.
    explicit TfrmConfig(QWidget* parent);
    ~TfrmConfig() override;
};

}  // namespace pavise
