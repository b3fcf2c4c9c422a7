// The network usage view: programs, their endpoints and connections, embedded in the console.
#pragma once

#include <QWidget>

namespace pavise {

class TfrmTDIState : public QWidget {
    Q_OBJECT
public:
    // Embedded in the console; clears frmTDIState when destroyed.
    explicit TfrmTDIState(QWidget* parent);
    ~TfrmTDIState() override;
};

}  // namespace pavise
