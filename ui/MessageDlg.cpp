/*
 * Builds two small modal dialogs, a question and a note, from one shared helper for size, colour,
 * icon and title. The constructors leave the message label empty for the caller to fill before
 * showing the dialog. After a question the answer is in Result, which starts as closed and is
 * changed only by the two button handlers.
 */
#include "ui/MessageDlg.h"

#include <QGuiApplication>
#include <QScreen>

#include "ui/Colours.h"
#include "ui/Pictures.h"

namespace pavise {

namespace {

const QString kTitle = QStringLiteral("翠垣防火墙提示信息");

// Size, colour and the parts every skinned message dialog has.
void SetUpDialog(QDialog* dialog, int width, int height, QLabel*& icon, TLabel*& title, QLabel*& message,
                 int titleLeft) {
    // The icon, title and message parameters are references to pointers, so this fills in the
    // dialog's own members. Placing the message is left to the constructors, whose boxes differ.
    dialog->setModal(true);
    dialog->setWindowTitle(kTitle);
    dialog->setFixedSize(width, height);
    dialog->setFont(FormFont(12));
    QPalette palette = dialog->palette();
    palette.setColor(QPalette::Window, MainColour());
    dialog->setPalette(palette);
    // Without this the window colour set above might not be painted.
    dialog->setAutoFillBackground(true);

    icon = new QLabel(dialog);
    icon->setPixmap(DialogIconPicture());
    Place(icon, 6, 7, 31, 31);
    SetTransparent(icon, true);

    title = new TLabel(kTitle, dialog);
    title->setFont(FormFont(16, true));
    QPalette white = title->palette();
    white.setColor(QPalette::WindowText, Qt::white);
    title->setPalette(white);
    title->SetTransparent(true);
    title->move(titleLeft, 11);
    // Comes after the font is set, because the label's size depends on it.
    title->adjustSize();

    message = new QLabel(dialog);
    message->setWordWrap(true);
    message->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
}

void CentreOnDesktop(QWidget* widget) {
    // With no screen the dialog keeps its default position.
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        // In an area of 1920 by 1040 at the origin, a 300 by 160 dialog lands at (809, 439).
        widget->move(area.center() - QPoint(widget->width() / 2, widget->height() / 2));
    }
}

}  // namespace

// Sets caption and look only; the caller places the button.
void StyleShadowButton(TepShadowBtn* button, const QString& caption) {
    button->setText(caption);
    button->setFont(FormFont(13, true));
    QPalette palette = button->palette();
    palette.setColor(QPalette::ButtonText, Qt::white);
    button->setPalette(palette);
    button->Radius = 10;
    button->ShadowOffset = 3;
    button->Colour = BandColour();
}

// -------------------------------------------------------------- TfrmMessageDlg

TfrmMessageDlg::TfrmMessageDlg(QWidget* owner) : QDialog(owner) {
    setObjectName(QStringLiteral("frmMessageDlg"));
    SetUpDialog(this, 300, 160, Image1, lblTitle, lblMsg, 40);
    // Taller than the designed 49 px so a three-line question is not cut off.
    Place(lblMsg, 32, 46, 250, 62);
    btnYes = new TepShadowBtn(this);
    StyleShadowButton(btnYes, QStringLiteral("确定"));
    Place(btnYes, 46, 112, 85, 35);
    btnNo = new TepShadowBtn(this);
    StyleShadowButton(btnNo, QStringLiteral("取消"));
    Place(btnNo, 174, 112, 85, 35);
    connect(btnYes, &QAbstractButton::clicked, this, &TfrmMessageDlg::btnYesClick);
    connect(btnNo, &QAbstractButton::clicked, this, &TfrmMessageDlg::btnNoClick);
    FormCreate();
    // Needs the final size, so it follows SetUpDialog.
    CentreOnDesktop(this);
}

// Runs before QDialog's own destructor, so the skin goes while its dialog still exists.
TfrmMessageDlg::~TfrmMessageDlg() { delete skin_; }

void TfrmMessageDlg::FormCreate() {
    Result = kResultClosed;
    skin_ = new TzhFomrSkin(this);
}

void TfrmMessageDlg::btnYesClick() {
    Result = kResultOk;
    accept();
}

void TfrmMessageDlg::btnNoClick() {
    // Escape calls reject directly, without this handler. Both ways end exec with the same code,
    // so only Result tells a click on 取消 from a closed dialog.
    Result = kResultCancel;
    reject();
}

// ----------------------------------------------------------------- TfrmMessage

TfrmMessage::TfrmMessage(QWidget* owner) : QDialog(owner) {
    setObjectName(QStringLiteral("frmMessage"));
    SetUpDialog(this, 318, 172, Image1, lblTitle, lblMsg, 48);
    // Taller than the designed 33 px so a three-line note is not cut off.
    Place(lblMsg, 39, 46, 243, 62);
    btnYes = new TepShadowBtn(this);
    StyleShadowButton(btnYes, QStringLiteral("确定"));
    Place(btnYes, 126, 112, 64, 30);
    connect(btnYes, &QAbstractButton::clicked, this, &TfrmMessage::btnYesClick);
    FormCreate();
    CentreOnDesktop(this);
}

TfrmMessage::~TfrmMessage() { delete skin_; }

void TfrmMessage::FormCreate() { skin_ = new TzhFomrSkin(this); }

void TfrmMessage::btnYesClick() { accept(); }

}  // namespace pavise
