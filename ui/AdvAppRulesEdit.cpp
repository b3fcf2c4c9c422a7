/*
 * Edits one application rule through widgets bound to the fields of the editing table's current
 * record. The constructor creates the widgets, binds them and connects their signals; each show
 * then refreshes the heading and decides which port controls are visible. That visibility follows
 * from the TCP check box and the chosen port type, and is worked out again after a click on
 * either. Confirming checks the length of the port list and submits the record, while cancelling
 * only copies the typed values into it.
 */
#include "ui/AdvAppRulesEdit.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QGroupBox>
#include <QGuiApplication>
#include <QIntValidator>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QScreen>

#include "platform/Gbk.h"
#include "resources/StringTable.h"
#include "store/Dialogs.h"
#include "store/TDM.h"
#include "ui/Colours.h"
#include "ui/FormSkin.h"
#include "ui/MessageDlg.h"
#include "ui/Pictures.h"

namespace pavise {

namespace {

constexpr int kStrEditTitle = 21001;
constexpr int kStrPortListTooLong = 50020;

// A program window with the emblem over its corner: the rule belongs to a program.
QPixmap EditorTitlePicture() {
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(0x03, 0x22, 0x00), 1));
    p.setBrush(Qt::white);
    p.drawRoundedRect(QRectF(1.5, 3.5, 24, 20), 2, 2);
    p.fillRect(QRectF(2, 4, 23, 5), QColor(0x4A, 0x90, 0xE2));
    p.setPen(QPen(QColor(0x90, 0x90, 0x90), 1));
    // Three text lines at y 12, 16 and 20. The added half pixel centres the one-pixel pen on a
    // pixel row, since antialiasing would otherwise smear it over two.
    for (int y = 12; y <= 20; y += 4) p.drawLine(QPointF(5, y + 0.5), QPointF(17, y + 0.5));
    // Drawn last so that it covers the window's lower right corner; 14 + 18 = 32 puts it flush
    // with the right edge of the picture.
    p.drawPixmap(14, 12, EmblemPicture(18));
    return pixmap;
}

QCheckBox* DataCheckBox(QWidget* parent, const QString& text, int left, int top) {
    auto* box = new QCheckBox(text, parent);
    box->adjustSize();
    box->move(left, top);
    return box;
}

// The id given to the group is what checkedId() and idClicked report, and it doubles as the value
// stored in the bound field, so changing an id changes the meaning of stored rules.
QRadioButton* Choice(QWidget* parent, QButtonGroup* group, int id, const QString& text, int left, int top) {
    auto* button = new QRadioButton(text, parent);
    button->adjustSize();
    button->move(left, top);
    group->addButton(button, id);
    return button;
}

QLineEdit* PortEdit(QWidget* parent, int left, int top) {
    auto* edit = new QLineEdit(parent);
    // Limits typing to the range of port numbers. The validator is a child of the edit and is
    // freed with it.
    edit->setValidator(new QIntValidator(0, 65535, edit));
    Place(edit, left, top, 56, 22);
    return edit;
}

}  // namespace

// The order matters: the widget pointers have no value until BuildControls has run, so binding,
// connecting and FormCreate come after it. The data module and its editing table must already
// exist, because the binder takes the table in the initialiser list.
TfrmAdvAppRulesEdit::TfrmAdvAppRulesEdit(QWidget* owner)
    : QDialog(owner), binder_(new TDataBinder(store::DM->tblAppRulesEdit, this)) {
    setObjectName(QStringLiteral("frmAdvAppRulesEdit"));
    setModal(true);
    setWindowTitle(QStringLiteral("应用程序规则高级设置"));
    setFixedSize(390, 315);
    setFont(FormFont(12));
    BuildControls();

    binder_->Bind(ckbTCPSend, "bTCPConnect");
    binder_->Bind(DBCheckBox2, "bTCPListen");
    binder_->Bind(DBCheckBox3, "bUDPSend");
    binder_->Bind(DBCheckBox4, "bUDPReceive");
    binder_->Bind(rdgPortButtons, "nTCPConnectPortType");
    binder_->Bind(DBEdit1, "nTCPConnectPortStart");
    binder_->Bind(DBEdit2, "nTCPConnectPortEnd");
    binder_->Bind(mmoPortList, "mTCPConnectPortList");
    binder_->Bind(DBRadioGroup1Buttons, "nActionWhenNotMatch");

    connect(ckbTCPSend, &QCheckBox::clicked, this, &TfrmAdvAppRulesEdit::ckbTCPSendClick);
    connect(rdgPortButtons, &QButtonGroup::idClicked, this, &TfrmAdvAppRulesEdit::rdgPortChange);
    connect(epShadowBtn2, &QAbstractButton::clicked, this, &TfrmAdvAppRulesEdit::epShadowBtn2Click);
    connect(epShadowBtn1, &QAbstractButton::clicked, this, &TfrmAdvAppRulesEdit::epShadowBtn1Click);
    FormCreate();

    if (QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - QPoint(width() / 2, height() / 2));
}

// The skin goes first, while the dialog and its child widgets still exist; the base class
// destructor deletes those afterwards.
TfrmAdvAppRulesEdit::~TfrmAdvAppRulesEdit() { delete skin_; }

void TfrmAdvAppRulesEdit::BuildControls() {
    Image1 = new QLabel(this);
    Image1->setPixmap(EditorTitlePicture());
    Place(Image1, 6, 4, 32, 32);
    SetTransparent(Image1, true);

    lblTitle = new TLabel(QStringLiteral("应用程序规则高级设置"), this);
    lblTitle->setFont(FormFont(16, true));
    QPalette white = lblTitle->palette();
    white.setColor(QPalette::WindowText, Qt::white);
    lblTitle->setPalette(white);
    lblTitle->SetTransparent(true);
    lblTitle->move(44, 11);
    lblTitle->adjustSize();

    mmoAdvAppRulesEditTitle = new QPlainTextEdit(this);
    mmoAdvAppRulesEditTitle->setReadOnly(true);
    mmoAdvAppRulesEditTitle->setFrameShape(QFrame::NoFrame);
    mmoAdvAppRulesEditTitle->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    mmoAdvAppRulesEditTitle->setFocusPolicy(Qt::NoFocus);
    Place(mmoAdvAppRulesEditTitle, 10, 46, 368, 40);

    GroupBox1 = new QGroupBox(QStringLiteral("该应用程序可以"), this);
    Place(GroupBox1, 10, 92, 180, 106);
    ckbTCPSend = DataCheckBox(GroupBox1, QStringLiteral("通过 TCP 协议发送信息"), 8, 20);
    DBCheckBox2 = DataCheckBox(GroupBox1, QStringLiteral("提供 TCP 协议服务"), 8, 41);
    DBCheckBox3 = DataCheckBox(GroupBox1, QStringLiteral("通过 UDP 协议发送信息"), 8, 62);
    DBCheckBox4 = DataCheckBox(GroupBox1, QStringLiteral("提供 UDP 协议服务"), 8, 83);

    rdgPort = new QGroupBox(QStringLiteral("可访问端口"), this);
    Place(rdgPort, 196, 92, 182, 106);
    rdgPortButtons = new QButtonGroup(this);
    Choice(rdgPort, rdgPortButtons, kPortAny, QStringLiteral("任何端口"), 8, 22);
    Choice(rdgPort, rdgPortButtons, kPortRange, QStringLiteral("端口范围"), 8, 48);
    Choice(rdgPort, rdgPortButtons, kPortList, QStringLiteral("端口列表"), 8, 74);

    // Over the right part of the port choices, beside them.
    pnlPortRange = new QFrame(this);
    // A child of the dialog, not of the group box, so the coordinates are the dialog's and
    // disabling the box does not reach it. UpdatePortControls has to hide it explicitly. Being
    // created after the box, it is stacked above it.
    Place(pnlPortRange, 284, 107, 76, 82);
    SetTransparent(pnlPortRange, true);
    auto* from = new QLabel(QStringLiteral("从"), pnlPortRange);
    from->move(2, 12);
    DBEdit1 = PortEdit(pnlPortRange, 18, 8);
    auto* to = new QLabel(QStringLiteral("到"), pnlPortRange);
    to->move(2, 50);
    DBEdit2 = PortEdit(pnlPortRange, 18, 46);
    for (QLabel* label : {from, to}) SetTransparent(label, true);

    mmoPortList = new QPlainTextEdit(this);
    // Shares its place with the range panel; at most one of the two is visible, depending on the
    // port type.
    Place(mmoPortList, 300, 107, 58, 82);
    // The filter sees key presses before the list does, which lets eventFilter drop unwanted
    // characters.
    mmoPortList->installEventFilter(this);

    DBRadioGroup1 = new QGroupBox(QStringLiteral("不符合上面条件时"), this);
    Place(DBRadioGroup1, 10, 204, 368, 46);
    DBRadioGroup1Buttons = new QButtonGroup(this);
    Choice(DBRadioGroup1, DBRadioGroup1Buttons, store::anmAsk, QStringLiteral("询   问"), 20, 20);
    Choice(DBRadioGroup1, DBRadioGroup1Buttons, store::anmForbid, QStringLiteral("禁止操作"), 190, 20);

    epShadowBtn2 = new TepShadowBtn(this);
    StyleShadowButton(epShadowBtn2, QStringLiteral("确定"));
    Place(epShadowBtn2, 80, 264, 85, 35);
    epShadowBtn1 = new TepShadowBtn(this);
    StyleShadowButton(epShadowBtn1, QStringLiteral("取消"));
    Place(epShadowBtn1, 225, 264, 85, 35);
}

void TfrmAdvAppRulesEdit::FormCreate() {
    skin_ = new TzhFomrSkin(this);
    // The title band, its picture and the title text move the dialog.
    auto* dragger = new TWindowDragger(this, false);
    // A text edit receives mouse events through its viewport, so the viewport is watched instead
    // of the edit itself.
    for (QWidget* handle :
         {static_cast<QWidget*>(Image1), static_cast<QWidget*>(lblTitle), mmoAdvAppRulesEditTitle->viewport()})
        dragger->Watch(handle);
}

// Runs at each show, not just once, so the heading and the port controls match the record that is
// current at that moment.
void TfrmAdvAppRulesEdit::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    FormShow();
}

void TfrmAdvAppRulesEdit::FormShow() {
    const std::string desc = store::DM->tblAppRulesEdit.FieldByName("cAppDesc").AsString();
    mmoAdvAppRulesEditTitle->setPlainText(QString::fromStdString(LoadFmtStr(kStrEditTitle, {desc})));
    UpdatePortControls();
}

void TfrmAdvAppRulesEdit::ckbTCPSendClick() { UpdatePortControls(); }
void TfrmAdvAppRulesEdit::rdgPortChange() { UpdatePortControls(); }

// With no port type chosen, checkedId() is -1 and neither the range nor the list is shown.
void TfrmAdvAppRulesEdit::UpdatePortControls() {
    // The ports limit outgoing TCP connections only; the stored values stay
    // while the choice is hidden.
    const bool enabled = ckbTCPSend->isChecked();
    rdgPort->setEnabled(enabled);
    pnlPortRange->setVisible(enabled && rdgPortButtons->checkedId() == kPortRange);
    mmoPortList->setVisible(enabled && rdgPortButtons->checkedId() == kPortList);
}

// Measures the list as GBK bytes with CR LF line ends, whereas the editor separates lines with a
// single LF. For example, 80 and 443 on two lines count as 2 + 2 + 3 = 7 bytes. Text that GBK
// cannot express counts as not fitting, so the caller shows the same message as for a list that is
// too long.
bool TfrmAdvAppRulesEdit::PortListFits() const {
    const std::string list = mmoPortList->toPlainText().replace(u'\n', QStringLiteral("\r\n")).toStdString();
    const auto size = static_cast<std::size_t>(store::DM->tblAppRulesEdit.FieldByName("mTCPConnectPortList").Size());
    try {
        return platform::Utf8ToGbk(list).size() <= size;
    } catch (const platform::EncodingError&) {
        return false;
    }
}

// The dialog closes only after a successful submit. Every earlier return leaves it open with the
// typed values in place, so the user can correct them and try again.
void TfrmAdvAppRulesEdit::epShadowBtn2Click() {
    // The field would keep only the list's first bytes: a port cut in two.
    if (!PortListFits()) {
        store::ShowMessage(LoadStr(kStrPortListTooLong));
        return;
    }
    try {
        // The handler for EAbort comes before the general one because its refusal has already been
        // shown; the general handler would display a second message.
        binder_->Submit();
    } catch (const store::EAbort&) {
        return;  // the refusal was shown; the rule stays in edit state
    } catch (const std::exception& e) {
        store::ShowError(e);
        return;
    }
    accept();
}

void TfrmAdvAppRulesEdit::epShadowBtn1Click() {
    // Neither posted nor cancelled: what was typed stays in the record, and
    // moving to another rule asks whether to keep it.
    try {
        binder_->UpdateRecord();
    } catch (const std::exception& e) {
        store::ShowError(e);
    }
    // Reached after a failed update too, so an error is shown but cannot keep the dialog open.
    reject();
}

bool TfrmAdvAppRulesEdit::mmoPortListKeyPress(const QString& typed) {
    // Empty text passes and several characters at once are refused, so the code below looks at
    // exactly one character. A "5" is then accepted, while "a" or a comma is not.
    if (typed.size() != 1) return typed.isEmpty();
    const QChar c = typed.front();
    return (c >= u'0' && c <= u'9') || c == u'\r' || c == u'\b';
}

// Returning true consumes the event, hence the negation: "7" is allowed, gives false and reaches
// the list, while "x" gives true and disappears. Other events, and those of other objects, go to
// the base class.
bool TfrmAdvAppRulesEdit::eventFilter(QObject* watched, QEvent* event) {
    // Keys that type no character (arrows, delete) keep their usual work.
    if (watched == mmoPortList && event->type() == QEvent::KeyPress)
        return !mmoPortListKeyPress(static_cast<QKeyEvent*>(event)->text());
    return QDialog::eventFilter(watched, event);
}

}  // namespace pavise
