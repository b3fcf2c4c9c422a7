/*
 * Builds the alert window and fills it from one queued question, then turns a button click into an
 * answer. The constructor lays out the controls and hands over to FormCreate; FillAlert then reads
 * the program's file details into the window's single TModuleInfor and writes three texts into the
 * memos. A click goes through btnPermitClick to OnAnswer. The window refuses to close on its own:
 * Dismiss raises answering_ around close(), and closeEvent checks that flag.
 */
#include "app/KAInteractive.h"

#include <arpa/inet.h>
#include <pwd.h>
#include <unistd.h>
#include <QCloseEvent>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QScreen>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "app/ModuleIcon.h"
#include "platform/AddressText.h"
#include "resources/StringTable.h"
#include "ui/Colours.h"
#include "ui/FormSkin.h"
#include "ui/MessageDlg.h"
#include "ui/Pictures.h"
#include "ui/ProgramServices.h"
#include "ui/Texts.h"

namespace pavise {

namespace {

constexpr int kTextTitle = 50041;
// FillAlert passes these texts their values in a fixed order: the question takes the name; connect
// takes address and port; server takes protocol and port; send takes protocol, address and port.
constexpr int kTextQuestion = 20001;
constexpr int kTextConnect = 20010;
constexpr int kTextServer = 20011;
constexpr int kTextSend = 20012;
// Values in order: name, version, date and path; the text without a version takes name, date and
// path.
constexpr int kTextFileWithVersion = 20020;
constexpr int kTextFileWithoutVersion = 20021;
constexpr int kTextUser = 20022;

QPlainTextEdit* InfoMemo(QWidget* parent) {
    auto* memo = new QPlainTextEdit(parent);
    memo->setReadOnly(true);
    memo->setFrameShape(QFrame::NoFrame);
    memo->viewport()->setCursor(Qt::ArrowCursor);
    // Off at first; SetFittingText turns the vertical bar on when the text cannot fit.
    memo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    memo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    memo->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return memo;
}

// Shows the whole text in the memo: a smaller font where a long program name
// needs more lines than the memo has, a scroll bar as the last resort.
void SetFittingText(QPlainTextEdit* memo, const QString& text) {
    memo->setPlainText(text);
    const int margin = 2 * static_cast<int>(memo->document()->documentMargin()) + 2;
    // Wrapping is measured against the memo's present size, so the memo must be placed before its
    // text is set. The height of 10000 leaves only the width as a limit. With a document margin of
    // 4, margin is 10, so the 238 by 44 mmoDesc offers 228 by 34.
    const QRect room(0, 0, memo->width() - margin, 10000);
    // Tries 13, 12 and 11 pixels and stops at the first that fits; if none does, the memo keeps
    // the 11 pixel font.
    for (int px = 13; px >= 11; --px) {
        memo->setFont(FormFont(px));
        const QFontMetrics metrics(memo->font());
        if (metrics.boundingRect(room, Qt::TextWordWrap, text).height() <= memo->height() - margin) {
            // The memos are reused, so a bar left by an earlier, longer text has to be taken away
            // again.
            memo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
            return;
        }
    }
    memo->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
}

QLabel* BoldLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setFont(FormFont(12, true));
    return label;
}

// The whole address where the daemon gave it (an IPv4 peer as a.b.c.d), else
// the record's IPv4 field; with the host name a program looked up for it,
// when the daemon knows one.
std::string AddressText(const TAppQuestion& question) {
    if (question.Address)
        return platform::NamedAddress(platform::AddressText(question.Address->data()), question.HostName);
    char text[INET_ADDRSTRLEN] = {};
    in_addr v4{};
    // The bytes are copied unconverted because inet_ntop expects them in network order.
    std::memcpy(&v4.s_addr, &question.Record.RemoteAddr, sizeof v4.s_addr);
    return inet_ntop(AF_INET, &v4, text, sizeof text);
}

// The account's name, or the number where the system knows none.
std::string UserName(std::uint32_t uid) {
    passwd entry{};
    passwd* found = nullptr;
    std::string buffer(16384, '\0');
    // getpwuid_r also returns 0 when the account does not exist, so found must be tested as well.
    // pw_name points into buffer and is copied into the returned string before buffer goes.
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found) return found->pw_name;
    return std::to_string(uid);
}

// The creation date as the date alone: its time is always midnight.
std::string DateText(std::chrono::sys_days date) {
    const std::chrono::year_month_day ymd{date};
    char text[16];
    // Month and day are padded to two digits, so 5 March 2024 becomes 2024-03-05.
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()));
    return text;
}

}  // namespace

TfrmKAInteractive::TfrmKAInteractive(TProgramServices& services, QWidget* owner) : QDialog(owner), services_(services) {
    setObjectName(QStringLiteral("frmKAInteractive"));
    setWindowTitle(LoadText(kTextTitle));
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    setModal(false);
    // The size is fixed because the controls below sit at fixed pixel positions.
    setFixedSize(300, 362);
    setFont(FormFont(13));
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, MainColour());
    // The memos paint their background with Base, so giving it the window's colour makes them
    // blend in.
    palette.setColor(QPalette::Base, MainColour());
    setPalette(palette);

    Image1 = new QLabel(this);
    Image1->setPixmap(AlertTitlePicture());
    Place(Image1, 7, 4, 35, 34);
    lblTitle = new TLabel(QStringLiteral("翠垣防火墙警告信息"), this);
    lblTitle->setFont(FormFont(16, true));
    QPalette white = lblTitle->palette();
    white.setColor(QPalette::WindowText, Qt::white);
    lblTitle->setPalette(white);
    lblTitle->SetTransparent(true);
    Place(lblTitle, 48, 11, 153, 18);

    mmoDesc = InfoMemo(this);
    Place(mmoDesc, 32, 44, 238, 44);
    Label3 = BoldLabel(QStringLiteral("网络信息"), this);
    Place(Label3, 9, 91, 71, 14);
    mmoNetInfo = InfoMemo(this);
    Place(mmoNetInfo, 49, 109, 232, 73);
    Label1 = BoldLabel(QStringLiteral("文件信息"), this);
    Place(Label1, 6, 183, 71, 14);
    imgFileIcon = new QLabel(this);
    imgFileIcon->setScaledContents(true);
    Place(imgFileIcon, 9, 203, 33, 33);
    imgFileIcon->setPixmap(AlarmFrame(0));
    mmoFileInfo = InfoMemo(this);
    mmoFileInfo->setTabChangesFocus(false);
    Place(mmoFileInfo, 48, 205, 238, 98);
    ckbAlwaysPermit = new QCheckBox(QStringLiteral("以后都按照这次的操作进行"), this);
    Place(ckbAlwaysPermit, 56, 304, 185, 17);

    btnPermit = new TepShadowBtn(this);
    StyleShadowButton(btnPermit, QStringLiteral("允许"));
    Place(btnPermit, 48, 324, 85, 35);
    btnDeny = new TepShadowBtn(this);
    StyleShadowButton(btnDeny, QStringLiteral("禁止"));
    btnDeny->setFont(FormFont(13));
    Place(btnDeny, 176, 324, 85, 35);
    connect(btnPermit, &QAbstractButton::clicked, this, [this] { btnPermitClick(btnPermit); });
    connect(btnDeny, &QAbstractButton::clicked, this, [this] { btnPermitClick(btnDeny); });

    // Must follow the creation of lblTitle and Image1, which FormCreate hands to the dragger.
    FormCreate();
    // With no primary screen the position is left to the window system.
    if (QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->geometry().center() - QPoint(width() / 2, height() / 2));
}

TfrmKAInteractive::~TfrmKAInteractive() { FormDestroy(); }

void TfrmKAInteractive::FormCreate() {
    moduleInfor_ = std::make_unique<TModuleInfor>();
    skin_ = new TzhFomrSkin(this);
    // The title and its picture drag the window too, though they are controls.
    titleDragger_ = new TWindowDragger(this, false);
    titleDragger_->Watch(lblTitle);
    titleDragger_->Watch(Image1);
}

void TfrmKAInteractive::FormDestroy() {
    delete skin_;
    skin_ = nullptr;
    moduleInfor_.reset();
}

void TfrmKAInteractive::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    FormShow();
}

// Remembering is chosen anew at each showing; a tick from an earlier question must not carry over.
void TfrmKAInteractive::FormShow() { ckbAlwaysPermit->setChecked(false); }

// Only an answer closes the window: closed by the window system, it would
// leave its request unanswered at the head of the queue while the next
// showing filled the window from a later one.
void TfrmKAInteractive::closeEvent(QCloseEvent* event) {
    if (answering_)
        event->accept();
    else
        event->ignore();
}

// QDialog calls this on Escape and would hide the window without going through closeEvent; the
// empty body keeps the question on screen.
void TfrmKAInteractive::reject() {}

void TfrmKAInteractive::Dismiss() {
    // close() runs closeEvent before it returns, so the flag need be up only for this one call.
    answering_ = true;
    close();
    answering_ = false;
}

void TfrmKAInteractive::FillAlert(const TAppQuestion& question) {
    const waldr::AppRequest& request = question.Record;
    const std::string portText = services_.PortText(request.Port);

    // The program the daemon saw act; this side reads only what it does not
    // send (package, icon, dates) from that file.
    const identity::ProcessIdentity* program = question.Identity ? &*question.Identity : nullptr;
    // The same object serves one question after another, and ModuleInfor() hands it out, so it
    // describes the program last filled in.
    TModuleInfor& info = *moduleInfor_;
    info.Path = program ? program->path : std::string();
    info.CreationDate = {};
    info.ReadCreationDate(info.Path);
    const bool hasVersion = info.ReadVersionInfo(info.Path);
    const std::string fileName = std::filesystem::path(info.Path).filename().string();
    std::string name, fileText;
    if (hasVersion) {
        const std::string_view description = info.VersionValue(TModuleInfor::vkFileDescription);
        // A file without a description goes by its file name, the same fallback RecordAppRule uses
        // for cAppDesc.
        name = description.empty() ? fileName : std::string(description);
        fileText = LoadFmtStr(kTextFileWithVersion, {name, info.VersionValue(TModuleInfor::vkProductVersion),
                                                     DateText(info.CreationDate), info.Path});
    } else {
        name = fileName;
        fileText = LoadFmtStr(kTextFileWithoutVersion, {name, DateText(info.CreationDate), info.Path});
    }
    // The account is named only when the program runs under another user than this process.
    if (program && program->uid != getuid()) fileText += LoadFmtStr(kTextUser, {UserName(program->uid)});
    const std::string asking = LoadFmtStr(kTextQuestion, {name});
    const std::string address = AddressText(question);
    std::string netText;
    // Listening and receiving show just the local side, protocol and port; connecting and sending
    // also show the peer's address. An operation not listed leaves the network text empty.
    switch (request.Operation.get()) {
        case waldr::kOpTcpConnect: netText = LoadFmtStr(kTextConnect, {address, portText}); break;
        case waldr::kOpTcpListen: netText = LoadFmtStr(kTextServer, {"TCP", portText}); break;
        case waldr::kOpTcpSend: netText = LoadFmtStr(kTextSend, {"TCP", address, portText}); break;
        case waldr::kOpUdpSend: netText = LoadFmtStr(kTextSend, {"UDP", address, portText}); break;
        case waldr::kOpUdpReceive: netText = LoadFmtStr(kTextServer, {"UDP", portText}); break;
        default: break;
    }
    if (info.LoadFileIcon(info.Path)) {
        const QIcon icon = ModuleIcon(info);
        if (!icon.isNull()) imgFileIcon->setPixmap(icon.pixmap(32, 32));
    }
    SetFittingText(mmoDesc, QLines(asking));
    SetFittingText(mmoNetInfo, QLines(netText));
    SetFittingText(mmoFileInfo, QLines(fileText));
}

void TfrmKAInteractive::btnPermitClick(QAbstractButton* sender) {
    // Both buttons share this handler, and any sender other than btnPermit counts as a refusal.
    const TUserAnswer answer{.Answer = sender == btnPermit ? TAnswer::Allow : TAnswer::Deny,
                             .Remember = ckbAlwaysPermit->isChecked()};
    // With a handler set the window stays open after the click; closing it takes a call to
    // Dismiss.
    if (OnAnswer)
        OnAnswer(answer);
    else
        Dismiss();
}

}  // namespace pavise
