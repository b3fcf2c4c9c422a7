/*
 * Draws the skinned console, turns clicks into level changes and service calls, and hosts one
 * function window at a time beneath the skin. Showing goes through ShowFunctionWindow, which makes
 * a window on first use, embeds it and hides the one before; closing goes through
 * DestroyFunctionForms, which drops them all. expanded_ and shown_ record what is on screen, while
 * variables such as frmConfig hold the windows that are alive, shown or hidden. A timer turns the
 * driver's rates into meter cells.
 */
#include "ui/Console.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QShowEvent>
#include <QTimer>
#include <filesystem>

#include "driverlink/DriverInterface.h"
#include "platform/Desktop.h"
#include "resources/StringTable.h"
#include "store/ConfigData.h"
#include "store/Dialogs.h"
#include "store/RuleTables.h"
#include "ui/AppRulesList.h"
#include "ui/ColourScheme.h"
#include "ui/Colours.h"
#include "ui/Config.h"
#include "ui/ConsoleSkin.h"
#include "ui/FormSkin.h"
#include "ui/IPRulesList.h"
#include "ui/Pictures.h"
#include "ui/ProgramServices.h"
#include "ui/TDIState.h"
#include "ui/Texts.h"

namespace pavise {

TfrmConsole* frmConsole = nullptr;
QWidget* frmLog = nullptr;

namespace {

constexpr int kTextExitQuestion = 40001;
constexpr int kTextHelpMissing = 50031;
constexpr int kTextNoOpener = 50032;
constexpr int kTextLevelHints[4] = {32001, 32002, 32003, 32004};
constexpr int kPointerX[4] = {83, 119, 155, 191};
constexpr int kPointerY = 87;
// The area repainted when the level changes: x 80 to 199, y 81 to 92. The pointer picture has to
// fit inside it at every position in kPointerX, or parts of the old one would stay; the last
// position, 191, leaves 9 pixels of width.
constexpr QRect kPointerStrip{80, 81, 120, 12};
constexpr int kMeterLeft = 354;
constexpr int kMeterStep = 8;
constexpr int kSendRowY = 103;
constexpr int kReceiveRowY = 110;
const QColor kCaptionColour(0x00, 0xFF, 0x00);

// Captions are lime on the black skin. Only the captions take the colour: the
// function windows embedded in the console keep the ordinary palette.
void Lime(QLabel* label) {
    QPalette colours = label->palette();
    colours.setColor(QPalette::WindowText, kCaptionColour);
    label->setPalette(colours);
    label->setFont(FormFont(12));
}

TLabel* ConsoleLabel(QWidget* parent, const QString& text, int left, int top, int width, int height) {
    auto* label = new TLabel(text, parent);
    label->SetTransparent(true);
    Lime(label);
    Place(label, left, top, width, height);
    return label;
}

TLabel* LevelLabel(QWidget* parent, const QString& text, int hintId, int left, int top, int width, int height) {
    TLabel* label = ConsoleLabel(parent, text, left, top, width, height);
    label->setAlignment(Qt::AlignHCenter | Qt::AlignBottom);
    label->setCursor(Qt::PointingHandCursor);
    label->setToolTip(LoadText(hintId));
    return label;
}

TepSpeedButton* GlyphButton(QWidget* parent, TConsoleGlyph glyph, const QString& hint, int left, int top, int width,
                            int height) {
    auto* button = new TepSpeedButton(parent);
    Place(button, left, top, width, height);
    button->SetGlyph(ConsoleGlyph(glyph, QSize(width, height)), 4);
    button->setToolTip(hint);
    return button;
}

}  // namespace

// The steps run from the highest threshold down and the first one exceeded decides. The comparison
// is strict: 1000 does not exceed 1000 but exceeds 500, giving 2 cells, while 1001 gives 3. Only a
// rate of 0 falls through to no cells. A new step has to keep the descending order.
int RateToCells(std::uint32_t rate) {
    static constexpr struct {
        std::uint32_t Above;
        int Cells;
    } kSteps[] = {{500000, 8}, {200000, 7}, {50000, 6}, {10000, 5}, {5000, 4}, {1000, 3}, {500, 2}, {0, 1}};
    for (const auto& step : kSteps)
        if (rate > step.Above) return step.Cells;
    return 0;
}

// ------------------------------------------------------------------ creation

TfrmConsole::TfrmConsole(TProgramServices& services, QWidget* owner)
    : QWidget(owner, Qt::Window | Qt::FramelessWindowHint), services_(services) {
    setObjectName(QStringLiteral("frmConsole"));
    // close() thereby ends in deletion, which Qt defers to the event loop, so handlers that call
    // close() can still return through this object.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(LoadText(10001));
    setWindowIcon(QIcon(EmblemPicture(32)));
    setFont(FormFont(12));
    // Delivers moves without a pressed button, which mouseMoveEvent needs for the hand cursor.
    setMouseTracking(true);
    BuildComponents();

    // FormCreate
    background_ = ConsoleBackground();
    pointer_ = SlidePointer();
    for (int i = 0; i < kMeterCellCount; ++i) cells_[i] = MeterCell(i);
    CloseFunctionForms();
    BuildHotSpots();
    imgBackground->hide();

    dragger_ = new TWindowDragger(this, true);
    dragger_->Watch(lblTitle);
    dragger_->Watch(lblVersion);
    dragger_->Watch(this);
    // Installed after the dragger, so a hot spot sees the press first.
    installEventFilter(this);
}

TfrmConsole::~TfrmConsole() {
    // Done before the base class deletes the children, so that the log memo is handed back and not
    // deleted with the log window that holds it.
    DestroyFunctionForms();
    if (frmConsole == this) frmConsole = nullptr;
}

void TfrmConsole::BuildComponents() {
    imgBackground = new QWidget(this);
    Place(imgBackground, 0, 0, kWidth, kCollapsedHeight);

    lblTitle = ConsoleLabel(this, LoadText(10001), 152, 2, 113, 17);
    lblVersion = ConsoleLabel(this, {}, 262, 2, 97, 17);
    for (TLabel* label : {lblTitle, lblVersion})
        connect(label, &TLabel::MouseDown, this, [this](QMouseEvent* e) { FormMouseDown(e->position().toPoint()); });

    lblSaftyLevel = new QLabel(QStringLiteral("安全级别"), this);
    Lime(lblSaftyLevel);
    Place(lblSaftyLevel, 109, 53, 70, 16);

    lblLow = LevelLabel(this, QStringLiteral("低"), kTextLevelHints[0], 78, 66, 21, 42);
    lblMiddle = LevelLabel(this, QStringLiteral("中"), kTextLevelHints[1], 112, 66, 22, 42);
    lblHigh = LevelLabel(this, QStringLiteral("高"), kTextLevelHints[2], 147, 66, 23, 42);
    lblCustom = LevelLabel(this, {}, kTextLevelHints[3], 184, 65, 17, 44);
    connect(lblLow, &TLabel::Click, this, &TfrmConsole::VslBtnClick_SaftyLow);
    connect(lblMiddle, &TLabel::Click, this, &TfrmConsole::VslBtnClick_SaftyMiddle);
    connect(lblHigh, &TLabel::Click, this, &TfrmConsole::VslBtnClick_SaftyHigh);
    connect(lblCustom, &TLabel::Click, this, &TfrmConsole::VslBtnClick_SaftyCustom);

    btnAppRules = GlyphButton(this, cgAppRules, QStringLiteral("应用程序规则"), 21, 47, 23, 22);
    btnIPRules = GlyphButton(this, cgIPRules, QStringLiteral("自定义IP规则"), 17, 76, 26, 22);
    btnSysConfig = GlyphButton(this, cgSysConfig, QStringLiteral("系统设置"), 20, 101, 22, 22);
    epSpeedButton1 = GlyphButton(this, cgNetUsage, QStringLiteral("应用程序网络使用情况"), 232, 64, 19, 25);
    btnLog = GlyphButton(this, cgLog, QStringLiteral("日志"), 286, 65, 23, 22);
    btnNetConnection = GlyphButton(this, cgNetConnection, QStringLiteral("接通、断开网络"), 344, 65, 27, 22);
    btnNetConnection->SetGroupIndex(5);
    btnNetConnection->AllowAllUp = true;
    connect(btnAppRules, &QAbstractButton::clicked, this, &TfrmConsole::btnAppRulesClick);
    connect(btnIPRules, &QAbstractButton::clicked, this, &TfrmConsole::actShowIPRulesExecute);
    connect(btnSysConfig, &QAbstractButton::clicked, this, &TfrmConsole::btnSysConfigClick);
    connect(epSpeedButton1, &QAbstractButton::clicked, this, &TfrmConsole::btnSysInforClick);
    connect(btnLog, &QAbstractButton::clicked, this, &TfrmConsole::actShowLogExecute);
    connect(btnNetConnection, &QAbstractButton::clicked, this, &TfrmConsole::actNetConnectionExecute);

    Label1 = ConsoleLabel(this, QStringLiteral("关于"), 390, 71, 28, 12);
    Label1->setFont(FormFont(12, true));
    Label1->setCursor(Qt::PointingHandCursor);
    connect(Label1, &TLabel::Click, this, &TfrmConsole::Label1Click);

    btnCloseFunctionForm = new TepShadowBtn(this);
    Place(btnCloseFunctionForm, 388, 133, 30, 15);
    btnCloseFunctionForm->Radius = 5;
    btnCloseFunctionForm->ShadowOffset = 1;
    btnCloseFunctionForm->Colour = BandColour();
    btnCloseFunctionForm->Glyph = CloseFunctionGlyph();
    btnCloseFunctionForm->setToolTip(QStringLiteral("关闭功能窗口"));
    connect(btnCloseFunctionForm, &QAbstractButton::clicked, this, &TfrmConsole::btnCloseFunctionFormClick);

    Timer = new QTimer(this);
    Timer->setInterval(kTimerInterval);
    connect(Timer, &QTimer::timeout, this, &TfrmConsole::TimerTimer);
}

// Clickable areas of the skin, tried in order. For the levels they also catch presses beside the
// labels: lblLow ends at x 98, so a press at 101, 75 lands here on the low level. Neighbours share
// their border column and the first match wins: 104, 75 is still low. The array size in the header
// has to follow the number of entries.
void TfrmConsole::BuildHotSpots() {
    auto closeAll = [this] { VslBtnClick_Close(); };
    hotSpots_ = {{
        {QRect(QPoint(403, 3), QPoint(413, 13)), closeAll},
        {QRect(QPoint(416, 3), QPoint(426, 13)), closeAll},
        {QRect(QPoint(80, 70), QPoint(104, 85)), [this] { VslBtnClick_SaftyLow(); }},
        {QRect(QPoint(104, 70), QPoint(140, 85)), [this] { VslBtnClick_SaftyMiddle(); }},
        {QRect(QPoint(140, 70), QPoint(175, 85)), [this] { VslBtnClick_SaftyHigh(); }},
        {QRect(QPoint(175, 70), QPoint(200, 100)), [this] { VslBtnClick_SaftyCustom(); }},
        {QRect(QPoint(386, 24), QPoint(420, 33)), [this] { VslBtnClick_Help(); }},
    }};
}

int TfrmConsole::HotSpotAt(const QPoint& point) const {
    for (std::size_t i = 0; i < hotSpots_.size(); ++i)
        if (hotSpots_[i].Rect.contains(point)) return static_cast<int>(i);
    return -1;
}

// ------------------------------------------------------------------ showing

void TfrmConsole::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!event->spontaneous()) FormShow();
}

// A changed version opens the settings and takes precedence over the log, which opens while
// TrayCycling() holds. The connection button is down while the network is switched off, hence the
// negation.
void TfrmConsole::FormShow() {
    if (services_.Config() && services_.Config()->VersionChanged)
        btnSysConfigClick();
    else if (services_.TrayCycling())
        actShowLogExecute();
    btnNetConnection->SetDown(!services_.NetworkOn());
    Timer->start();
}

// ------------------------------------------------------------------ painting

void TfrmConsole::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    if (expanded_) DrawExpandedFrame(painter);
    painter.drawPixmap(0, 0, background_);
    // Without a configuration, or with a level outside 0 to 3, no pointer is drawn; the range test
    // also guards the index into kPointerX.
    const int level = services_.Config() ? services_.Config()->SaftyLevel : -1;
    if (level >= 0 && level < 4) painter.drawPixmap(kPointerX[level], kPointerY, pointer_);
    DrawTrafficMeters(painter);
}

// Draws in the border left around the embedded window: kFunctionFormRect starts at x 4 and is 422
// of 430 pixels wide, so columns 0 to 3 and 426 to 429 stay free, as do the bottom 4 rows.
// Changing that rectangle means changing these offsets.
void TfrmConsole::DrawExpandedFrame(QPainter& painter) {
    const int w = width(), h = height();
    painter.setPen(QPen(QColor(0x58, 0xFF, 0x5F), 1));
    painter.drawLine(0, 0, 0, h - 1);
    painter.setPen(QPen(QColor(0x03, 0x22, 0x00), 2));
    painter.drawPolyline(QPolygon({QPoint(2, 0), QPoint(2, h - 2), QPoint(w - 2, h - 2), QPoint(w - 2, 0)}));
    painter.setPen(QPen(QColor(0x00, 0x9C, 0x07), 1));
    painter.drawPolyline(QPolygon({QPoint(1, h - 1), QPoint(w - 1, h - 1), QPoint(w - 1, 0)}));
    painter.drawPolyline(QPolygon({QPoint(3, 0), QPoint(3, h - 4), QPoint(w - 4, h - 4), QPoint(w - 4, 0)}));
}

void TfrmConsole::DrawLevelPointer() { update(kPointerStrip); }

// Eight cells start at x 354 to 410 in steps of 8, and 16 more pixels hold the last, 72 in all.
// The two rows are 7 pixels apart, so their rectangles overlap; DrawTrafficMeters paints both each
// time, and a repaint of one leaves the other whole.
QRect TfrmConsole::MeterRow(int y) { return QRect(kMeterLeft, y, kMeterStep * 7 + 16, 16); }

void TfrmConsole::DrawTrafficMeters(QPainter& painter) {
    for (int i = 0; i < 8; ++i) {
        const int x = kMeterLeft + kMeterStep * i;
        painter.drawPixmap(x, kSendRowY, cells_[i < sendCells_ ? mcSendOn : mcSendOff]);
    }
    for (int i = 0; i < 8; ++i) {
        const int x = kMeterLeft + kMeterStep * i;
        painter.drawPixmap(x, kReceiveRowY, cells_[i < receiveCells_ ? mcReceiveOn : mcReceiveOff]);
    }
}

// Compares cells, not rates: a change from 1200 to 4800 stays at 3 cells and repaints nothing.
// Without a driver the meters keep their last state.
void TfrmConsole::TimerTimer() {
    if (!driver_) return;
    const int send = RateToCells(driver_->SendRate);
    const int receive = RateToCells(driver_->ReceiveRate);
    if (send != sendCells_) {
        sendCells_ = send;
        update(MeterRow(kSendRowY));
    }
    if (receive != receiveCells_) {
        receiveCells_ = receive;
        update(MeterRow(kReceiveRowY));
    }
}

// ------------------------------------------------------------------ mouse

bool TfrmConsole::eventFilter(QObject* watched, QEvent* event) {
    if (watched == this && event->type() == QEvent::MouseButtonPress) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        // True ends the delivery, so a press on a hot spot does not reach the dragger; false lets
        // it go on.
        if (mouse->button() == Qt::LeftButton) return FormMouseDown(mouse->position().toPoint());
    }
    return QWidget::eventFilter(watched, event);
}

bool TfrmConsole::FormMouseDown(const QPoint& point) {
    const int spot = HotSpotAt(point);
    if (spot < 0) return false;
    hotSpots_[spot].Handler();
    return true;
}

void TfrmConsole::mouseMoveEvent(QMouseEvent* event) {
    setCursor(HotSpotAt(event->position().toPoint()) >= 0 ? Qt::PointingHandCursor : Qt::ArrowCursor);
    QWidget::mouseMoveEvent(event);
}

// ------------------------------------------------------------------ function windows

template <class Form>
void TfrmConsole::ShowFunctionForm(Form*& form, const std::function<void()>& beforeShow) {
    // The lambda stores the new window in the caller's variable itself, because ShowFunctionWindow
    // gets only a copy of the pointer. A beforeShow callback can therefore read the variable, such
    // as frmTDIState, and find it set.
    ShowFunctionWindow(
        form, [&]() -> QWidget* { return form = new Form(services_, this); }, beforeShow);
}

void TfrmConsole::ShowFunctionWindow(QWidget* form, const std::function<QWidget*()>& make,
                                     const std::function<void()>& beforeShow) {
    if (expanded_) {
        // The null test matters: with nothing shown and a window not made yet both sides are null,
        // and the comparison alone would return without making it.
        if (shown_ && shown_ == form) return;
        // Only hidden, so it keeps its state and can be shown again without being rebuilt.
        if (shown_) shown_->hide();
    } else {
        setFixedSize(kWidth, kExpandedHeight);
    }
    if (!form) {
        form = make();
        Embed(form);
    }
    shown_ = form;
    if (beforeShow) beforeShow();
    form->show();
    // The button's place at 388, 133 lies inside the embedded window's rectangle, so a newly
    // embedded window would cover it.
    btnCloseFunctionForm->raise();
    expanded_ = true;
    update();
}

// Setting a new parent hides a widget, so the caller shows it only afterwards. Whatever size the
// window chose is replaced by kFunctionFormRect; the settings window goes from 424 × 348 to 422 ×
// 346.
void TfrmConsole::Embed(QWidget* form) {
    ApplyColourScheme(form);
    // Its own colour, not the black skin, fills what its controls leave free.
    form->setAutoFillBackground(true);
    form->setParent(this);
    form->setGeometry(kFunctionFormRect);
}

// A window may be inside a dialog of its own (a reload came while the IP rule
// editor was open): it goes once that dialog's event loop has returned.
template <class Form>
static void Retire(Form*& form) {
    if (!form) return;
    form->hide();
    form->deleteLater();
    // Cleared now and not at the deferred deletion, so a request before then makes a fresh window.
    // ~TfrmConfig compares before clearing and leaves that newer one alone.
    form = nullptr;
}

void TfrmConsole::DestroyFunctionForms() {
    shown_ = nullptr;
    // The log memo goes back to the services at once: a new log window may
    // take it before the old one is gone.
    if (frmLog && services_.LogMemo()->parent() == frmLog) services_.RestoreLogMemo();
    Retire(frmAppRulesList);
    Retire(frmIPRulesList);
    Retire(frmConfig);
    Retire(frmLog);
    Retire(frmTDIState);
}

void TfrmConsole::CloseFunctionForms() {
    DestroyFunctionForms();
    CollapseConsole();
}

// Changes the size and the flag but leaves the windows alive; the settings window calls it on
// confirmation because it deletes itself. With expanded_ false, the next ShowFunctionWindow grows
// the console again and skips the check for the window already shown.
void TfrmConsole::CollapseConsole() {
    setFixedSize(kWidth, kCollapsedHeight);
    expanded_ = false;
    update();
}

void TfrmConsole::btnAppRulesClick() { ShowFunctionForm(frmAppRulesList); }
void TfrmConsole::actShowIPRulesExecute() { ShowFunctionForm(frmIPRulesList); }
void TfrmConsole::btnSysConfigClick() { ShowFunctionForm(frmConfig); }
void TfrmConsole::btnSysInforClick() {
    // The usage view gets the daemon once, when it is made; switched away
    // from, it keeps refreshing until the function windows close.
    ShowFunctionForm(frmTDIState, [this] {
        if (frmTDIState->Timer->isActive()) return;
        frmTDIState->SetDriverInterface(driver_);
        frmTDIState->Timer->start();
    });
}

void TfrmConsole::actShowLogExecute() {
    // The memo moves in before the window shows: moved into a window already
    // on screen, it would not be painted there.
    ShowFunctionWindow(
        frmLog, [this] { return frmLog = services_.MakeLogWindow(this); },
        [this] {
            // Reads frmLog when it runs, after the window was made, so it sees the new one. The
            // memo has one parent at a time, and DestroyFunctionForms sends it back to the
            // services.
            if (services_.LogMemo()->parentWidget() != frmLog) services_.LogMemo()->setParent(frmLog);
        });
}

void TfrmConsole::btnCloseFunctionFormClick() { CloseFunctionForms(); }

// ------------------------------------------------------------------ levels and actions

void TfrmConsole::ChooseLevel(int level) {
    // Has to come before the pointer update, since painting takes the pointer's position from the
    // configured level.
    services_.ChooseLevel(level);
    DrawLevelPointer();
}

void TfrmConsole::SecurityLevelChanged() {
    services_.ApplyChosenLevel();
    DrawLevelPointer();
    CloseFunctionForms();
}

void TfrmConsole::VslBtnClick_SaftyLow() {
    ChooseLevel(store::slLow);
    CloseFunctionForms();
}

void TfrmConsole::VslBtnClick_SaftyMiddle() {
    ChooseLevel(store::slMiddle);
    CloseFunctionForms();
}

void TfrmConsole::VslBtnClick_SaftyHigh() {
    ChooseLevel(store::slHigh);
    CloseFunctionForms();
}

void TfrmConsole::VslBtnClick_SaftyCustom() {
    // Custom is the one level that goes on to a function window, the IP rules; the other three
    // close them.
    ChooseLevel(store::slCustom);
    actShowIPRulesExecute();
}

void TfrmConsole::VslBtnClick_Close() {
    CloseFunctionForms();
    close();
}

QString TfrmConsole::HelpPage() const { return Q((services_.ProgramDir() / "help.html").string()); }

// The opener would not say that the page is missing, and nothing at all
// happens without one: the user is told either way.
void TfrmConsole::VslBtnClick_Help() {
    // The error code overload answers false where the other would throw, so a page that cannot be
    // examined is reported as missing.
    const std::string page = HelpPage().toStdString();
    if (std::error_code error; !std::filesystem::is_regular_file(page, error))
        store::ShowMessage(LoadFmtStr(kTextHelpMissing, {page}));
    else if (!platform::RunProgram(page))
        store::ShowMessage(LoadFmtStr(kTextNoOpener, {page}));
}

void TfrmConsole::Label1Click() { services_.ShowAbout(); }

void TfrmConsole::actNetConnectionExecute() {
    services_.SwitchNetwork(!services_.NetworkOn());
    // Read back from the services and not assumed, so the button follows the actual state even if
    // the switch did not happen.
    btnNetConnection->SetDown(!services_.NetworkOn());
}

void TfrmConsole::actExitExecute() {
    if (services_.AskConfirm(LoadText(kTextExitQuestion)) != 6) return;
    CloseFunctionForms();
    close();
}

}  // namespace pavise
