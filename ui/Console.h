// The console window. Placeholder until the console itself is built: the
// members below are what the main form relies on and must stay.
#pragma once

#include <QLabel>
#include <QWidget>

namespace pavise {

class TDriverInterface;

class TfrmConsole : public QWidget {
    Q_OBJECT
public:
    // Owned by the main form; clears frmConsole when destroyed.
    explicit TfrmConsole(QWidget* owner);
    ~TfrmConsole() override;

    void SetDriverInterface(TDriverInterface* driver) { driver_ = driver; }
    // The configured level applied (by the main form) and shown.
    void SecurityLevelChanged();
    // Shows the log window inside the console.
    void actShowLogExecute();

    QLabel* lblVersion;

private:
    TDriverInterface* driver_ = nullptr;
};

}  // namespace pavise
