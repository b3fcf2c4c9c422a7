// The application's styled tooltip: its own colours and a long hide pause, so
// the level descriptions can be read to the end.
#pragma once

#include <QColor>
#include <QObject>

namespace pavise {

class TDanHint : public QObject {
    Q_OBJECT
public:
    // Takes over the tooltips of the whole application while it lives.
    explicit TDanHint(QObject* owner);
    ~TDanHint() override;

    void SetHintColor(const QColor& colour);
    QColor HintColor() const { return hintColor_; }
    void SetHintTextColor(const QColor& colour);
    int HintHidePause = 60000;  // ms a tooltip stays up

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void ApplyPalette();

    QColor hintColor_;
    QColor hintTextColor_ = Qt::black;
};

}  // namespace pavise
