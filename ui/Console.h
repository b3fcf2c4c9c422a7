// The console: a borderless 430 × 130 skinned window with the security level
// slider, the two traffic meters and the buttons that open the function
// windows, which it embeds below the skin (430 × 480 while one is shown).
#pragma once

#include <QPixmap>
#include <QPointer>
#include <QRect>
#include <QWidget>
#include <array>
#include <cstdint>
#include <functional>

#include "ui/Buttons.h"

class QTimer;

namespace pavise {

class TDriverInterface;
class TProgramServices;
class TWindowDragger;

// Lit cells of a traffic meter for a rate in bytes per second.
int RateToCells(std::uint32_t rate);

class TfrmConsole : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 430;
    static constexpr int kCollapsedHeight = 130;
    static constexpr int kExpandedHeight = 480;
    static constexpr int kTimerInterval = 543;
    static constexpr QRect kFunctionFormRect{4, 130, 422, 346};

    // Owned by the main form; clears frmConsole when destroyed. It and the
    // function windows it makes use `services`, which outlive them.
    TfrmConsole(TProgramServices& services, QWidget* owner);
    ~TfrmConsole() override;

    void SetDriverInterface(TDriverInterface* driver) { driver_ = driver; }

    // ---- the function windows ----
    // `form` is one of the four window variables made here (frmAppRulesList,
    // …); the log window (frmLog) is the services'. `beforeShow` runs once
    // the window exists, before it is shown.
    template <class Form>
    void ShowFunctionForm(Form*& form, const std::function<void()>& beforeShow = {});
    void CloseFunctionForms();
    void CollapseConsole();
    bool Expanded() const { return expanded_; }
    QWidget* ShownFunctionForm() const { return shown_; }

    // ---- levels ----
    // Applies the configured level (the network stays cut while the user
    // switched it off), moves the pointer, closes the function windows.
    void SecurityLevelChanged();
    void DrawLevelPointer();
    void VslBtnClick_SaftyLow();
    void VslBtnClick_SaftyMiddle();
    void VslBtnClick_SaftyHigh();
    void VslBtnClick_SaftyCustom();
    void VslBtnClick_Close();
    void VslBtnClick_Help();

    // ---- buttons and actions ----
    void btnAppRulesClick();
    void actShowIPRulesExecute();
    void btnSysConfigClick();
    void btnSysInforClick();
    void actShowLogExecute();
    void btnCloseFunctionFormClick();
    void Label1Click();
    void actNetConnectionExecute();
    void actExitExecute();

    // ---- meters ----
    void TimerTimer();
    int SendCells() const { return sendCells_; }
    int ReceiveCells() const { return receiveCells_; }
    QTimer* Timer;

    // The help page of the program folder.
    QString HelpPage() const;

    QWidget* imgBackground;
    TLabel* lblTitle;
    TLabel* lblVersion;
    QLabel* lblSaftyLevel;
    TLabel* lblLow;
    TLabel* lblMiddle;
    TLabel* lblHigh;
    TLabel* lblCustom;
    TepSpeedButton* btnAppRules;
    TepSpeedButton* btnIPRules;
    TepSpeedButton* btnSysConfig;
    TepSpeedButton* epSpeedButton1;
    TepSpeedButton* btnLog;
    TepSpeedButton* btnNetConnection;
    TLabel* Label1;
    TepShadowBtn* btnCloseFunctionForm;

    struct THotSpot {
        QRect Rect;  // all four edges inclusive
        std::function<void()> Handler;
    };
    const std::array<THotSpot, 7>& HotSpots() const { return hotSpots_; }
    // The hot spot holding the point, or -1.
    int HotSpotAt(const QPoint& point) const;

protected:
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void BuildComponents();
    void BuildHotSpots();
    void FormShow();
    // A hot spot takes the press; anything else drags the window.
    bool FormMouseDown(const QPoint& point);
    void DrawExpandedFrame(QPainter& painter);
    void DrawTrafficMeters(QPainter& painter);
    void DestroyFunctionForms();
    // Saves and applies a level the user chose, then shows it.
    void ChooseLevel(int level);
    // Shows `form`, made by `make` first while it is null.
    void ShowFunctionWindow(QWidget* form, const std::function<QWidget*()>& make,
                            const std::function<void()>& beforeShow);
    void Embed(QWidget* form);
    static QRect MeterRow(int y);

    TProgramServices& services_;
    TDriverInterface* driver_ = nullptr;
    QPointer<QWidget> shown_;
    bool expanded_ = false;
    QPixmap background_;
    QPixmap pointer_;
    std::array<QPixmap, 4> cells_;
    std::array<THotSpot, 7> hotSpots_;
    int sendCells_ = 0;
    int receiveCells_ = 0;
    TWindowDragger* dragger_;
};

// The console while it exists.
extern TfrmConsole* frmConsole;
// The console's log window (TProgramServices::MakeLogWindow) while it exists;
// the console clears it when it lets the window go.
extern QWidget* frmLog;

}  // namespace pavise
