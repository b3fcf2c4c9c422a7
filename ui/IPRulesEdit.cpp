/*
 * Lets the user edit one packet rule: the current table record is copied into the controls when
 * the dialog is shown, then copied back and posted on confirmation. The constructor builds the
 * controls first and applies the window skin last. The selected protocol page decides which
 * protocol number is stored and which protocol fields are written. Meanwhile small handlers keep
 * the controls consistent: number edits stay within the limit held in their Tag, address edits are
 * normalised when focus leaves them, and check boxes enable or clear the controls that depend on
 * them.
 */
#include "ui/IPRulesEdit.h"

#include <algorithm>
#include <limits>

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QScreen>
#include <QStyleOptionTab>
#include <QStylePainter>
#include <QStyledItemDelegate>
#include <QTabWidget>

#include "store/Dialogs.h"
#include "store/TDM.h"
#include "store/Utilities.h"
#include "ui/Colours.h"
#include "ui/FormSkin.h"
#include "ui/MessageDlg.h"
#include "ui/Pictures.h"
#include "ui/Tag.h"
#include "ui/Texts.h"

namespace pavise {

namespace {

// The limits become the Tags of the number edits. There they serve twice: as the upper bound in
// edtTCPLocalPortChange and, being above 0, as the mark that switches on the key filter in
// eventFilter.
constexpr int kPortLimit = 65535;
constexpr int kICMPLimit = 255;
constexpr int kListRowHeight = 16;  // the icons' height: no row cuts its picture

// cbbDirectionDrawItem, shared by the three lists: the text right of where the
// picture goes, then the picture (list Tag + item index) at the top-left corner.
class TImageListDelegate : public QStyledItemDelegate {
public:
    TImageListDelegate(int tag, QObject* parent) : QStyledItemDelegate(parent), tag_(tag) {}

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const QRect rect = option.rect;
        const bool selected = option.state & QStyle::State_Selected;
        painter->save();
        painter->fillRect(rect, selected ? option.palette.highlight() : option.palette.base());
        painter->setPen(selected ? option.palette.color(QPalette::HighlightedText)
                                 : option.palette.color(QPalette::Text));
        painter->setClipRect(rect);
        painter->drawText(rect.adjusted(16 + 1, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, index.data().toString());
        // The picture follows from the row alone, so items must stay in picture order without
        // gaps: row 2 shows picture tag_ + 2. Sorting or inserting an item would pair texts with
        // the wrong pictures.
        Img16Icon(tag_ + index.row()).paint(painter, QRect(rect.topLeft(), QSize(16, 16)));
        painter->restore();
    }
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        // The extra 17 pixels are the text offset used in paint(): 16 for the picture and 1 for
        // the gap.
        return {QStyledItemDelegate::sizeHint(option, index).width() + 17, kListRowHeight};
    }

private:
    int tag_;
};

// pgcIP: owner-drawn tabs from the start.
class TIPPageControl : public QTabWidget {
public:
    // setTabBar is protected in QTabWidget, which is why a subclass is needed, and it has to run
    // before the first tab is added.
    explicit TIPPageControl(QWidget* parent) : QTabWidget(parent) { setTabBar(new TIPTabBar(this)); }
};

QLabel* Caption(const QString& text, QWidget* parent, int left, int top) {
    auto* label = new QLabel(text, parent);
    label->move(left, top);
    label->adjustSize();
    return label;
}

QGroupBox* Group(const QString& title, QWidget* parent, int left, int top, int width, int height) {
    auto* group = new QGroupBox(title, parent);
    Place(group, left, top, width, height);
    return group;
}

QCheckBox* Box(const QString& text, QWidget* parent, int left, int top, int width = 60) {
    auto* box = new QCheckBox(text, parent);
    Place(box, left, top, width, 18);
    return box;
}

// An edit's number: 0 when the text is not a number (digits too many to
// read count as a number out of any range).
qint64 NumberOf(const QLineEdit* edit) {
    // A twenty-digit entry such as 99999999999999999999 does not fit in a qint64. Returning the
    // maximum for it makes the range check reject it, where 0 would pass. Empty text does give 0,
    // so a cleared edit is saved as 0.
    const QString text = edit->text().trimmed();
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    if (ok) return value;
    const bool digits = !text.isEmpty() && std::all_of(text.begin(), text.end(), [](QChar c) { return c.isDigit(); });
    return digits ? std::numeric_limits<qint64>::max() : 0;
}

// The change handler keeps every number edit within its Tag's range.
int ValueOf(const QLineEdit* edit) { return static_cast<int>(NumberOf(edit)); }
// Within the port range the cast changes nothing: 65535 stays 65535.
int PortOf(const QLineEdit* edit) { return static_cast<std::uint16_t>(NumberOf(edit)); }

}  // namespace

// ------------------------------------------------------------------- TIPTabBar

void TIPTabBar::paintEvent(QPaintEvent*) {
    // pgcIPDrawTab for every tab: the outline as the style draws it, its inside
    // in the dialog's colour, the caption written at a fixed offset.
    QStylePainter painter(this);
    for (int i = 0; i < count(); ++i) {
        QStyleOptionTab option;
        initStyleOption(&option, i);
        painter.drawControl(QStyle::CE_TabBarTabShape, option);
        const QRect rect = tabRect(i);
        // The selected tab is filled down to its bottom edge so that it runs into the page below;
        // the others keep the last pixel row of their outline.
        painter.fillRect(rect.adjusted(2, 2, -2, i == currentIndex() ? 0 : -1), MainColour());
        painter.setPen(palette().color(QPalette::WindowText));
        // drawText takes the baseline here, so the ascent is added to bring the top of the caption
        // to 3 pixels below the tab's top.
        painter.drawText(rect.left() + 5, rect.top() + 3 + fontMetrics().ascent(), tabText(i));
    }
}

// ------------------------------------------------------------- TfrmIPRulesEdit

TfrmIPRulesEdit::TfrmIPRulesEdit(QWidget* owner) : QDialog(owner) {
    setObjectName(QStringLiteral("frmIPRulesEdit"));
    setWindowTitle(QStringLiteral("规则修改"));
    setModal(true);
    // Must come before FormCreate, because the skin cuts the window mask from the size the dialog
    // has at that moment and does not cut it again.
    setFixedSize(391, 510);
    setFont(FormFont(12));
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, MainColour());
    setPalette(palette);
    setAutoFillBackground(true);

    Image1 = new QLabel(this);
    Image1->setPixmap(IPRuleTitlePicture());
    Place(Image1, 8, 4, 32, 32);
    SetTransparent(Image1, true);
    lblTitle = new TLabel(QStringLiteral("IP规则修改"), this);
    lblTitle->setFont(FormFont(16, true));
    QPalette white = lblTitle->palette();
    white.setColor(QPalette::WindowText, Qt::white);
    lblTitle->setPalette(white);
    lblTitle->SetTransparent(true);
    lblTitle->move(48, 11);
    lblTitle->adjustSize();

    BuildRuleGroups();
    BuildProtocolPages();
    BuildActionGroup();

    epShadowBtn3 = new TepShadowBtn(this);
    StyleShadowButton(epShadowBtn3, QStringLiteral("确定"));
    Place(epShadowBtn3, 88, 468, 85, 35);
    epShadowBtn4 = new TepShadowBtn(this);
    StyleShadowButton(epShadowBtn4, QStringLiteral("退出"));
    Place(epShadowBtn4, 218, 468, 85, 35);
    connect(epShadowBtn3, &QAbstractButton::clicked, this, &TfrmIPRulesEdit::btnSaveClick);
    connect(epShadowBtn4, &QAbstractButton::clicked, this, &TfrmIPRulesEdit::btnCloseClick);

    // Runs after the controls are built, since it attaches a dragger to the title label and the
    // picture.
    FormCreate();
    if (QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - QPoint(width() / 2, height() / 2));
}

TfrmIPRulesEdit::~TfrmIPRulesEdit() { FormDestroy(); }

void TfrmIPRulesEdit::FormCreate() {
    skin_ = new TzhFomrSkin(this);
    // The title and its picture move the window too, though they are controls.
    auto* titleDragger = new TWindowDragger(this, false);
    // The skin's own dragger ignores presses that land on a child, hence this second one, which
    // accepts presses on the watched controls themselves.
    titleDragger->Watch(lblTitle);
    titleDragger->Watch(Image1);
}

void TfrmIPRulesEdit::FormDestroy() {
    // The skin is also a QObject child of the dialog. Deleting it here takes it out of the child
    // list, so Qt does not delete it a second time.
    delete skin_;
    skin_ = nullptr;
}

QComboBox* TfrmIPRulesEdit::ImageList(QWidget* parent, int tag, const QStringList& items) {
    auto* list = new QComboBox(parent);
    SetTag(list, tag);
    // Each item takes the next picture after the Tag. Adding the first item also selects it, so a
    // list comes back with index 0 current rather than -1.
    for (int i = 0; i < items.size(); ++i) list->addItem(Img16Icon(tag + i), items[i]);
    list->setIconSize(QSize(16, 16));
    list->setItemDelegate(new TImageListDelegate(tag, list));
    list->setMaxVisibleItems(20);
    return list;
}

TMaskEdit* TfrmIPRulesEdit::NumberEdit(QWidget* parent, int limit) {
    auto* edit = new TMaskEdit(parent);
    // The Tag has to be set before any text is, because the change handler reads its limit from
    // it.
    SetTag(edit, limit);
    edit->setContextMenuPolicy(Qt::NoContextMenu);  // no pasting past the key filter
    edit->installEventFilter(this);
    // textChanged fires for setText as well as for typing, so values loaded from the record pass
    // through the same range check.
    connect(edit, &QLineEdit::textChanged, this, [this, edit] { edtTCPLocalPortChange(edit); });
    return edit;
}

void TfrmIPRulesEdit::BuildRuleGroups() {
    gpbDesc = Group(QStringLiteral(" 规则 "), this, 8, 44, 375, 88);
    Caption(QStringLiteral("名称"), gpbDesc, 10, 22);
    edtName = new QLineEdit(gpbDesc);
    Place(edtName, 42, 19, 322, 20);
    Caption(QStringLiteral("说明"), gpbDesc, 10, 47);
    mmoDesc = new QPlainTextEdit(gpbDesc);
    mmoDesc->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    mmoDesc->setTabChangesFocus(true);
    Place(mmoDesc, 42, 44, 322, 38);

    gpbDirection = Group(QStringLiteral(" 数据包方向 "), this, 8, 134, 375, 46);
    cbbDirection =
        ImageList(gpbDirection, i16Receive, {Img16Meaning(i16Receive), Img16Meaning(i16Send), Img16Meaning(i16ReceiveOrSend)});
    Place(cbbDirection, 12, 19, 150, 20);

    gpbIPAddress = Group(QStringLiteral("对方 IP 地址 "), this, 8, 182, 375, 70);
    cbbRemoteIPType = ImageList(gpbIPAddress, i16AnyAddress,
                                {Img16Meaning(i16AnyAddress), Img16Meaning(i16LanAddress),
                                 Img16Meaning(i16GivenAddress), Img16Meaning(i16GivenNetwork)});
    Place(cbbRemoteIPType, 12, 19, 150, 20);
    // Connected only after ImageList has added the items. Selecting the first item emits
    // currentIndexChanged, and the handler would then use the address labels and edits before they
    // are created further down.
    connect(cbbRemoteIPType, &QComboBox::currentIndexChanged, this, &TfrmIPRulesEdit::cbbRemoteIPTypeChange);
    QFont courier(QStringLiteral("Courier"));
    courier.setStyleHint(QFont::TypeWriter);
    courier.setPixelSize(13);
    const auto addressEdit = [&](QLabel*& label, TMaskEdit*& edit, const QString& caption, int left) {
        label = Caption(caption, gpbIPAddress, left, 47);
        edit = new TMaskEdit(gpbIPAddress);
        // Each digit is optional and the dots are fixed. The mask also tells these edits apart
        // from the number edits: FormShow clears just the TMaskEdits that have none.
        edit->setInputMask(QStringLiteral("000.000.000.000; "));
        edit->setFont(courier);
        Place(edit, left + 30, 44, 136, 20);
        // This filter delivers the FocusOut events that run edtRemoteIPExit and
        // edtRemoteIPMaskExit; no signal is connected for them.
        edit->installEventFilter(this);
    };
    addressEdit(lblIP, edtRemoteIP, QStringLiteral("地址"), 12);
    addressEdit(lblIPMask, edtRemoteIPMask, QStringLiteral("掩码"), 192);
}

QWidget* TfrmIPRulesEdit::BuildPortPage(QCheckBox*& validPort, TMaskEdit*& local, TMaskEdit*& local2,
                                        TMaskEdit*& remote, TMaskEdit*& remote2) {
    // One layout serves both TCP and UDP. The reference parameters hand the new controls back to
    // the caller's members, and the page has no parent until addTab takes it over.
    auto* page = new QWidget;
    auto* localGroup = Group(QStringLiteral(" 本地端口 "), page, 4, 2, 178, 70);
    validPort = Box(QStringLiteral("已授权程序开放的端口"), localGroup, 8, 18, 165);
    const auto range = [this](QGroupBox* group, int top, TMaskEdit*& from, TMaskEdit*& to) {
        Caption(QStringLiteral("从"), group, 8, top + 3);
        from = NumberEdit(group, kPortLimit);
        Place(from, 24, top, 60, 20);
        Caption(QStringLiteral("到"), group, 92, top + 3);
        to = NumberEdit(group, kPortLimit);
        Place(to, 108, top, 60, 20);
    };
    range(localGroup, 42, local, local2);
    auto* remoteGroup = Group(QStringLiteral(" 对方端口 "), page, 187, 2, 178, 70);
    range(remoteGroup, 42, remote, remote2);
    return page;
}

void TfrmIPRulesEdit::BuildProtocolPages() {
    pgcIP = new TIPPageControl(this);
    Place(pgcIP, 8, 256, 375, 154);
    const QString portNote = QStringLiteral("端口为0 时，不作为条件  ");

    tbsIP = new QWidget;
    Caption(QStringLiteral("该规则用于IP协议。"), tbsIP, 16, 20);

    tbsTCP = BuildPortPage(ckbTCPValidPort, edtTCPLocalPort, edtTCPLocalPort2, edtTCPRemotePort, edtTCPRemotePort2);
    auto* flags = Group(QStringLiteral("TCP 标志位 "), tbsTCP, 4, 74, 361, 38);
    QCheckBox** boxes[] = {&ckbFIN, &ckbSYN, &ckbRST, &ckbACK, &ckbPSH, &ckbURG};
    const char* names[] = {"FIN", "SYN", "RST", "ACK", "PSH", "URG"};
    // boxes and names are paired by position, so they must be kept in the same order. The boxes
    // sit 58 pixels apart: FIN at 10, URG at 10 + 5 * 58 = 300, which ends at 352 inside the
    // 361-pixel group.
    for (int i = 0; i < 6; ++i) *boxes[i] = Box(QString::fromLatin1(names[i]), flags, 10 + i * 58, 16, 52);
    Caption(portNote, tbsTCP, 8, 114);
    connect(ckbTCPValidPort, &QCheckBox::toggled, this, &TfrmIPRulesEdit::ckbTCPValidPortClick);

    tbsUDP = BuildPortPage(ckbUDPValidPort, edtUDPLocalPort, edtUDPLocalPort2, edtUDPRemotePort, edtUDPRemotePort2);
    Caption(portNote, tbsUDP, 8, 80);
    connect(ckbUDPValidPort, &QCheckBox::toggled, this, &TfrmIPRulesEdit::ckbUDPValidPortClick);

    tbsICMP = new QWidget;
    auto* icmp = Group(QStringLiteral(" 特征 "), tbsICMP, 4, 2, 361, 70);
    Caption(QStringLiteral("类型"), icmp, 10, 33);
    edtICMPType = NumberEdit(icmp, kICMPLimit);
    Place(edtICMPType, 42, 30, 60, 20);
    Caption(QStringLiteral("代码"), icmp, 130, 33);
    edtICMPCode = NumberEdit(icmp, kICMPLimit);
    Place(edtICMPCode, 162, 30, 60, 20);
    Caption(QStringLiteral("类型和代码为255  时，不作为条件  "), tbsICMP, 8, 80);

    tbsIGMP = new QWidget;
    Caption(QStringLiteral("该规则用于IGMP协议。"), tbsIGMP, 16, 20);

    // The order must match TPage, because FormShow and btnSaveClick use its values as tab indexes:
    // pgTCP is 1, so TCP has to be the second tab.
    pgcIP->addTab(tbsIP, QStringLiteral("IP"));
    pgcIP->addTab(tbsTCP, QStringLiteral("TCP"));
    pgcIP->addTab(tbsUDP, QStringLiteral("UDP"));
    pgcIP->addTab(tbsICMP, QStringLiteral("ICMP"));
    pgcIP->addTab(tbsIGMP, QStringLiteral("IGMP"));
    // Pages are painted in the dialog's colour, not the style's page colour.
    for (QWidget* page : {tbsIP, tbsTCP, tbsUDP, tbsICMP, tbsIGMP}) {
        QPalette palette = page->palette();
        palette.setColor(QPalette::Window, MainColour());
        page->setPalette(palette);
        page->setAutoFillBackground(true);
    }
}

void TfrmIPRulesEdit::BuildActionGroup() {
    gpbAction = Group(QStringLiteral(" 当满足上面条件时 "), this, 8, 414, 375, 46);
    cbbAction =
        ImageList(gpbAction, i16Block, {Img16Meaning(i16Block), Img16Meaning(i16Pass), Img16Meaning(i16Continue)});
    Place(cbbAction, 12, 19, 130, 20);
    Caption(QStringLiteral("同时还"), gpbAction, 156, 22);
    ckbActionLog = Box(QStringLiteral("记录"), gpbAction, 200, 20, 52);
    ckbActionAlert = Box(QStringLiteral("警告"), gpbAction, 256, 20, 52);
    ckbActionSound = Box(QStringLiteral("发声"), gpbAction, 312, 20, 52);
    connect(ckbActionLog, &QCheckBox::toggled, this, &TfrmIPRulesEdit::ckbActionLogClick);
    // toggled is not emitted for a box that merely starts unchecked, so the handler is called once
    // by hand to disable the alert and sound boxes.
    ckbActionLogClick();
}

store::TdxMemData& TfrmIPRulesEdit::Table() const { return store::DM->tblIPRules; }

// ------------------------------------------------------------------- handlers

void TfrmIPRulesEdit::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // A spontaneous show comes from the window system, for example when a minimised window is
    // restored. Loading again then would throw away what the user has typed.
    if (!event->spontaneous()) FormShow();
}

void TfrmIPRulesEdit::LoadPorts(QCheckBox* validPort, TMaskEdit* local, TMaskEdit* local2, TMaskEdit* remote,
                                TMaskEdit* remote2) {
    const store::TDM& dm = *store::DM;
    // Both local port fields must hold the marker for the box to be checked; with just one of them
    // set, the two values are shown as plain numbers. The box is set first because the lines below
    // read it to decide whether the local edits stay empty.
    validPort->setChecked(dm.tblIPRulesLocalPort->AsInteger() == store::kAuthorisedPorts &&
                          dm.tblIPRulesLocalPort2->AsInteger() == store::kAuthorisedPorts);
    local->setText(validPort->isChecked() ? QString() : QString::number(dm.tblIPRulesLocalPort->AsInteger()));
    local2->setText(validPort->isChecked() ? QString() : QString::number(dm.tblIPRulesLocalPort2->AsInteger()));
    remote->setText(QString::number(dm.tblIPRulesRemotePort->AsInteger()));
    remote2->setText(QString::number(dm.tblIPRulesRemotePort2->AsInteger()));
}

void TfrmIPRulesEdit::FormShow() {
    const store::TDM& dm = *store::DM;
    edtName->setText(Q(dm.tblIPRulesName->AsString()));
    mmoDesc->setPlainText(Q(dm.tblIPRulesFilterDesc->AsString()));
    // The list indexes are the stored values, here and for the address type and the action.
    // Reordering the items in the builders would change the meaning of saved records.
    cbbDirection->setCurrentIndex(dm.tblIPRulesDirection->AsInteger());
    cbbRemoteIPType->setCurrentIndex(dm.tblIPRulesRemoteIPType->AsInteger());
    // Called directly because currentIndexChanged stays silent when the index does not change, as
    // when the list already stands at the stored type.
    cbbRemoteIPTypeChange();
    // Setting text moves no focus, so edtRemoteIPExit does not run and the stored mask loaded next
    // is kept rather than derived from the address.
    edtRemoteIP->setText(Q(store::NormalizeIPText(dm.tblIPRulesRemoteIP->AsString())));
    edtRemoteIPMask->setText(Q(store::NormalizeIPText(dm.tblIPRulesRemoteIPMask->AsString())));

    // The dialog may be reused for another rule: pages the rule does not use
    // start blank rather than with the last rule's values.
    for (TMaskEdit* edit : findChildren<TMaskEdit*>())
        if (edit->inputMask().isEmpty()) edit->clear();
    // Unchecking a port box that was checked also fires its toggled handler, which enables the
    // local port edits again for the next rule.
    for (QCheckBox* box : {ckbTCPValidPort, ckbUDPValidPort, ckbFIN, ckbSYN, ckbRST, ckbACK, ckbPSH, ckbURG})
        box->setChecked(false);

    // These are the standard IP protocol numbers: 1 ICMP, 2 IGMP, 6 TCP, 17 UDP. Any other number
    // opens the IP page, for which btnSaveClick stores 0.
    switch (dm.tblIPRulesProtocolOnIP->AsInteger()) {
        case 1:
            pgcIP->setCurrentIndex(pgICMP);
            edtICMPType->setText(QString::number(dm.tblIPRulesICMPType->AsInteger()));
            edtICMPCode->setText(QString::number(dm.tblIPRulesICMPCode->AsInteger()));
            break;
        case 2: pgcIP->setCurrentIndex(pgIGMP); break;
        case 6: {
            pgcIP->setCurrentIndex(pgTCP);
            LoadPorts(ckbTCPValidPort, edtTCPLocalPort, edtTCPLocalPort2, edtTCPRemotePort, edtTCPRemotePort2);
            const int flags = dm.tblIPRulesTCPFlags->AsInteger();
            ckbFIN->setChecked(flags & store::tfFIN);
            ckbSYN->setChecked(flags & store::tfSYN);
            ckbRST->setChecked(flags & store::tfRST);
            ckbACK->setChecked(flags & store::tfACK);
            ckbPSH->setChecked(flags & store::tfPSH);
            ckbURG->setChecked(flags & store::tfURG);
            break;
        }
        case 17:
            pgcIP->setCurrentIndex(pgUDP);
            LoadPorts(ckbUDPValidPort, edtUDPLocalPort, edtUDPLocalPort2, edtUDPRemotePort, edtUDPRemotePort2);
            break;
        default: pgcIP->setCurrentIndex(pgIP); break;
    }

    cbbAction->setCurrentIndex(dm.tblIPRulesFilterAction->AsInteger());
    const int alert = dm.tblIPRulesAlertType->AsInteger();
    ckbActionLog->setChecked(alert & store::atLog);
    ckbActionAlert->setChecked(alert & store::atAlert);
    ckbActionSound->setChecked(alert & store::atSound);
    // Needed after the three boxes are set, since toggled does not fire if the log box keeps its
    // state. When logging is off, it also clears an alert or sound mark just taken from the
    // record.
    ckbActionLogClick();
    edtName->setFocus();
}

void TfrmIPRulesEdit::SavePorts(QCheckBox* validPort, TMaskEdit* local, TMaskEdit* local2, TMaskEdit* remote,
                                TMaskEdit* remote2) {
    const store::TDM& dm = *store::DM;
    // The marker goes into both local fields, which is what LoadPorts looks for, and whatever text
    // is left in the disabled edits is ignored. Remote ports are written as numbers in either
    // case.
    dm.tblIPRulesLocalPort->SetAsInteger(validPort->isChecked() ? store::kAuthorisedPorts : PortOf(local));
    dm.tblIPRulesLocalPort2->SetAsInteger(validPort->isChecked() ? store::kAuthorisedPorts : PortOf(local2));
    dm.tblIPRulesRemotePort->SetAsInteger(PortOf(remote));
    dm.tblIPRulesRemotePort2->SetAsInteger(PortOf(remote2));
}

void TfrmIPRulesEdit::btnSaveClick() {
    store::TdxMemData& table = Table();
    const store::TDM& dm = *store::DM;
    try {
        // A record being inserted must stay in dsInsert, and one already in dsEdit stays as it is;
        // Edit is called just for the remaining states.
        if (table.State() != store::TDataSetState::dsEdit && table.State() != store::TDataSetState::dsInsert)
            table.Edit();
        dm.tblIPRulesEtherType->SetAsInteger(store::kEtherTypeIPv4);
        dm.tblIPRulesDirection->SetAsInteger(cbbDirection->currentIndex());
        dm.tblIPRulesRemoteIPType->SetAsInteger(cbbRemoteIPType->currentIndex());
        // Address and mask are written whatever the type, so text in edits that
        // cbbRemoteIPTypeChange has hidden is stored too.
        dm.tblIPRulesRemoteIP->SetAsString(edtRemoteIP->text().toStdString());
        dm.tblIPRulesRemoteIPMask->SetAsString(edtRemoteIPMask->text().toStdString());
        // The selected page is the protocol choice. Just that page's fields are written; those of
        // the other protocols are not touched and keep what the record held.
        switch (pgcIP->currentIndex()) {
            case pgTCP: {
                dm.tblIPRulesProtocolOnIP->SetAsInteger(6);
                SavePorts(ckbTCPValidPort, edtTCPLocalPort, edtTCPLocalPort2, edtTCPRemotePort, edtTCPRemotePort2);
                // Counterpart of the bit tests in FormShow: each checked box adds its constant
                // once, so with single-bit constants the sum equals their bitwise OR.
                int flags = 0;
                if (ckbFIN->isChecked()) flags += store::tfFIN;
                if (ckbSYN->isChecked()) flags += store::tfSYN;
                if (ckbRST->isChecked()) flags += store::tfRST;
                if (ckbPSH->isChecked()) flags += store::tfPSH;
                if (ckbACK->isChecked()) flags += store::tfACK;
                if (ckbURG->isChecked()) flags += store::tfURG;
                dm.tblIPRulesTCPFlags->SetAsInteger(flags);
                break;
            }
            case pgUDP:
                dm.tblIPRulesProtocolOnIP->SetAsInteger(17);
                SavePorts(ckbUDPValidPort, edtUDPLocalPort, edtUDPLocalPort2, edtUDPRemotePort, edtUDPRemotePort2);
                break;
            case pgICMP:
                dm.tblIPRulesProtocolOnIP->SetAsInteger(1);
                dm.tblIPRulesICMPType->SetAsInteger(ValueOf(edtICMPType));
                dm.tblIPRulesICMPCode->SetAsInteger(ValueOf(edtICMPCode));
                break;
            case pgIGMP: dm.tblIPRulesProtocolOnIP->SetAsInteger(2); break;
            default: dm.tblIPRulesProtocolOnIP->SetAsInteger(0); break;
        }
        dm.tblIPRulesFilterAction->SetAsInteger(cbbAction->currentIndex());
        // The edit separates lines with a bare line feed, while the record stores CR LF: "a\nb"
        // becomes "a\r\nb".
        dm.tblIPRulesFilterDesc->SetAsString(
            mmoDesc->toPlainText().replace('\n', QStringLiteral("\r\n")).toStdString());
        dm.tblIPRulesName->SetAsString(edtName->text().toStdString());
        // ckbActionLogClick keeps the other two boxes clear while logging is off, so the sum is
        // either 0 or contains atLog.
        int alert = 0;
        if (ckbActionLog->isChecked()) alert += store::atLog;
        if (ckbActionAlert->isChecked()) alert += store::atAlert;
        if (ckbActionSound->isChecked()) alert += store::atSound;
        dm.tblIPRulesAlertType->SetAsInteger(alert);
        table.Post();
    } catch (const store::EAbort&) {
        // An abort ends the save without a message, and the dialog stays open because accept() is
        // not reached.
        return;
    } catch (const std::exception& error) {
        // A value the table does not take (text with no GBK form): the dialog
        // stays open with the record still being edited.
        store::ShowError(error);
        return;
    }
    // Reached only when Post has returned without throwing, so an accepted dialog means a posted
    // record.
    accept();
}

void TfrmIPRulesEdit::btnCloseClick() {
    store::TdxMemData& table = Table();
    // Cancel is called only if an edit or insert is pending, as it is after a save that failed
    // halfway.
    if (table.State() == store::TDataSetState::dsEdit || table.State() == store::TDataSetState::dsInsert)
        table.Cancel();
    // The base version is named on purpose: a plain reject() would come back through the override
    // below and recurse without end.
    QDialog::reject();
}

void TfrmIPRulesEdit::reject() { btnCloseClick(); }

void TfrmIPRulesEdit::cbbRemoteIPTypeChange() {
    const int type = cbbRemoteIPType->currentIndex();
    // A single address shows one edit, a network shows address and mask, and the other types show
    // neither. Hiding does not clear the edits, so their text returns when the type is switched
    // back.
    const bool address = type == store::ritAddress || type == store::ritNetwork;
    const bool network = type == store::ritNetwork;
    lblIP->setVisible(address);
    edtRemoteIP->setVisible(address);
    lblIPMask->setVisible(network);
    edtRemoteIPMask->setVisible(network);
}

void TfrmIPRulesEdit::edtRemoteIPExit() {
    const std::string address = store::NormalizeIPText(edtRemoteIP->text().toStdString());
    edtRemoteIP->setText(Q(address));
    // Runs each time focus leaves the address, changed or not, so it replaces a mask typed
    // earlier. A mask set by hand has to be entered after the address.
    edtRemoteIPMask->setText(Q(store::ClassfulMaskText(address)));
}

void TfrmIPRulesEdit::edtRemoteIPMaskExit() {
    edtRemoteIPMask->setText(Q(store::NormalizeIPText(edtRemoteIPMask->text().toStdString())));
}

// The texts stay in the edits while they are disabled, so unchecking the box brings back what was
// typed before.
void TfrmIPRulesEdit::ckbTCPValidPortClick() {
    edtTCPLocalPort->setEnabled(!ckbTCPValidPort->isChecked());
    edtTCPLocalPort2->setEnabled(!ckbTCPValidPort->isChecked());
}

void TfrmIPRulesEdit::ckbUDPValidPortClick() {
    edtUDPLocalPort->setEnabled(!ckbUDPValidPort->isChecked());
    edtUDPLocalPort2->setEnabled(!ckbUDPValidPort->isChecked());
}

// Keeps the rule that alert and sound go only with logging: turning the log box off clears and
// disables both, and turning it on enables them without checking them.
void TfrmIPRulesEdit::ckbActionLogClick() {
    const bool log = ckbActionLog->isChecked();
    ckbActionAlert->setEnabled(log);
    ckbActionSound->setEnabled(log);
    if (!log) {
        ckbActionAlert->setChecked(false);
        ckbActionSound->setChecked(false);
    }
}

void TfrmIPRulesEdit::edtTCPLocalPortChange(QLineEdit* edit) {
    const int limit = Tag(edit);
    const qint64 value = NumberOf(edit);
    // With a limit of 255, "30" passes and "300" is refused at the third digit. Empty text counts
    // as 0 and passes.
    if (value >= 0 && value <= limit) return;
    store::ShowMessage("值必须在0－" + std::to_string(limit) + "之间。");
    // Clearing emits textChanged again. That nested call reads 0, which is in range, and returns
    // at once, so the message appears once.
    edit->clear();
}

bool TfrmIPRulesEdit::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::FocusOut) {
        if (watched == edtRemoteIP)
            edtRemoteIPExit();
        else if (watched == edtRemoteIPMask)
            edtRemoteIPMaskExit();
        // The edit must still see the event to finish its own focus handling.
        return false;
    }
    // edtTCPLocalPortKeyPress: digits, Enter and backspace; other characters
    // are swallowed. Keys without a character (arrows, Tab, Delete) pass.
    if (event->type() == QEvent::KeyPress && Tag(watched) > 0) {
        auto* key = static_cast<QKeyEvent*>(event);
        const QString text = key->text();
        // Tab does carry a character, so it is named here; otherwise the test below would swallow
        // it and the keyboard could not leave the field.
        if (text.isEmpty() || key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) return false;
        const QChar c = text.front();
        const bool accepted = (c >= u'0' && c <= u'9') || c == u'\r' || c == u'\b';
        // Returning true stops the key before the edit sees it. Range is not checked here, as that
        // needs the whole text and is left to edtTCPLocalPortChange.
        return !accepted;
    }
    return QDialog::eventFilter(watched, event);
}

}  // namespace pavise
