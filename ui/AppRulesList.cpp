/*
 * Shows the rules table as a column of panels and turns presses on them into changes of its
 * records. A TMemDataModel links the two: its reset refills the panels and its row change moves
 * the highlight. A press passes through the panel's event filter, which either asks for the row to
 * become current or lets the control act. The handlers for options, delete and the switch take no
 * row: they work on the table's current record, so selection must come first.
 */
#include "ui/AppRulesList.h"

#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "store/Dialogs.h"
#include "store/TDM.h"
#include "ui/AdvAppRulesEdit.h"
#include "ui/ColourScheme.h"
#include "ui/Colours.h"
#include "ui/DataAware.h"
#include "ui/Pictures.h"
#include "ui/ProgramServices.h"
#include "ui/Tag.h"
#include "ui/Texts.h"

namespace pavise {

TfrmAppRulesList* frmAppRulesList = nullptr;

namespace {

constexpr int kStrDeleteRule = 30001;
// Shared by the click area, the painting and the hit test, which must agree. The height of 42
// divides into three thirds of 14 pixels.
constexpr int kSwitchLeft = 335, kSwitchTop = 6, kSwitchWidth = 21, kSwitchHeight = 42;
constexpr int kFallbackPicture = 3;  // the alarm frame a program without an icon shows
const QColor kSelectedColour(0xB1, 0xEB, 0xC7);

// Goes through store::DM on each call, so that pointer must be valid from the list's construction
// until FormDestroy has closed the table.
store::TdxMemData& Rules() { return store::DM->tblAppRulesEdit; }

// A path breaks after its slashes when it does not fit on one line.
QString BreakablePath(const QString& path) {
    // Works on a copy, since replace changes the string in place. The zero-width space after each
    // slash allows a line break without showing; the tooltip gets the unchanged path.
    QString text = path;
    return text.replace(u'/', QStringLiteral("/\u200B"));
}

TLabel* PanelText(QWidget* parent, int pixelSize, bool bold, int left, int top, int width, int height) {
    auto* label = new TLabel(QString(), parent);
    label->setFont(FormFont(pixelSize, bold));
    label->SetTransparent(true);
    Place(label, left, top, width, height);
    return label;
}

TepShadowBtn* PanelButton(QWidget* parent, const QString& caption, int left, int top) {
    auto* button = new TepShadowBtn(parent);
    button->setText(caption);
    button->setFont(FormFont(12));
    QPalette palette = button->palette();
    palette.setColor(QPalette::ButtonText, Qt::white);
    button->setPalette(palette);
    // A smaller radius than the class default and no shadow, to suit a face of only 40 by 20
    // pixels.
    button->Radius = 5;
    button->ShadowOffset = 0;
    button->Colour = BandColour();
    button->setCursor(Qt::PointingHandCursor);
    Place(button, left, top, 40, 20);
    return button;
}

}  // namespace

QString AccessSwitchMeaning(int position) {
    switch (position) {
        case store::aanPermit: return QStringLiteral("允许访问网络");
        case store::aanAsk: return QStringLiteral("访问网络时询问");
        default: return QStringLiteral("禁止访问网络");
    }
}

// The position indexes knobColours directly, so callers must pass 0 to 2; paintEvent clamps the
// stored value before calling.
QPixmap AccessSwitchPicture(int position) {
    static const QColor knobColours[3] = {QColor(0x1D, 0xA3, 0x1D), QColor(0xE0, 0xA0, 0x00), QColor(0xD0, 0x20, 0x20)};
    QPixmap pixmap(kSwitchWidth, kSwitchHeight);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // The slot, with a dot of each position's colour beside it.
    p.setPen(QPen(QColor(0x03, 0x22, 0x00), 1));
    p.setBrush(QColor(0xF4, 0xFB, 0xF6));
    p.drawRoundedRect(QRectF(4.5, 0.5, 12, 41), 4, 4);
    p.setPen(QPen(QColor(0x80, 0x80, 0x80), 1));
    p.drawLine(QPointF(10.5, 4), QPointF(10.5, 38));
    // The knob over the third it stands for, marked ✓, ? or ✗.
    const int third = kSwitchHeight / 3;
    // Each third is 14 pixels high and the knob 12, leaving a gap between neighbours. Position 1
    // gives a top of 15.5 and a bottom of 27.5, inside the middle third from 14 to 28.
    const QRectF knob(1.5, 1.5 + position * third, 18, third - 2);
    QLinearGradient fill(knob.topLeft(), knob.bottomLeft());
    fill.setColorAt(0, knobColours[position].lighter(140));
    fill.setColorAt(1, knobColours[position].darker(120));
    p.setPen(QPen(knobColours[position].darker(170), 1));
    p.setBrush(fill);
    p.drawRoundedRect(knob, 3, 3);
    p.setPen(QPen(Qt::white, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    const QPointF c = knob.center();
    switch (position) {
        case store::aanPermit:
            p.drawPolyline(QPolygonF({c + QPointF(-4, 0), c + QPointF(-1, 3), c + QPointF(4, -3)}));
            break;
        case store::aanAsk:
            // Angles count in sixteenths of a degree. The arc starts at nine o'clock and sweeps
            // 270 degrees clockwise to six o'clock, which is the point c where the stem begins.
            p.drawArc(QRectF(c.x() - 2.5, c.y() - 4.5, 5, 4.5), 180 * 16, -270 * 16);
            p.drawLine(c + QPointF(0, 0), c + QPointF(0, 1.5));
            p.drawPoint(c + QPointF(0, 3.8));
            break;
        default:
            p.drawLine(c + QPointF(-3, -3), c + QPointF(3, 3));
            p.drawLine(c + QPointF(-3, 3), c + QPointF(3, -3));
            break;
    }
    return pixmap;
}

// ---------------------------------------------------------------- TAppRulePanel

TAppRulePanel::TAppRulePanel(QWidget* parent) : QWidget(parent) {
    setFixedHeight(kHeight);
    setMinimumWidth(405);
    txtAppDesc = PanelText(this, 11, true, 45, 2, 169, 17);
    Label3 = PanelText(this, 12, false, 227, 4, 34, 15);
    Label3->setText(QStringLiteral("版本:"));
    txtAppVer = PanelText(this, 11, true, 261, 4, 70, 15);
    Label2 = PanelText(this, 12, false, 45, 21, 30, 15);
    Label2->setText(QStringLiteral("路径:"));
    DBText1 = PanelText(this, 11, false, 76, 21, 253, 26);
    DBText1->setWordWrap(true);
    DBText1->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // Draws nothing itself: it supplies the click area, the cursor and the accessible name, while
    // the panel's paintEvent puts the picture in the same rectangle.
    img_ckbAccessNet = new QWidget(this);
    img_ckbAccessNet->setObjectName(QStringLiteral("img_ckbAccessNet"));
    img_ckbAccessNet->setCursor(Qt::PointingHandCursor);
    Place(img_ckbAccessNet, kSwitchLeft, kSwitchTop, kSwitchWidth, kSwitchHeight);
    SetTransparent(img_ckbAccessNet, true);
    Label8 = PanelButton(this, QStringLiteral("选项"), 361, 5);
    Label9 = PanelButton(this, QStringLiteral("删除"), 361, 29);

    // The panel filters its own events as well as those of its children, so a press is seen
    // wherever it lands. This must follow the creation of all controls, as findChildren sees only
    // those that exist now.
    installEventFilter(this);
    for (QWidget* child : findChildren<QWidget*>()) child->installEventFilter(this);
}

// The content is also kept in content_, because paintEvent draws the icon and the switch from it;
// the texts go straight to the labels.
void TAppRulePanel::SetRow(int row, const Row& content) {
    row_ = row;
    content_ = content;
    txtAppDesc->setText(content.desc);
    txtAppVer->setText(content.version);
    DBText1->setText(BreakablePath(content.path));
    DBText1->setToolTip(content.path);
    // The switch is only a picture: its position in words for assistive tools.
    img_ckbAccessNet->setAccessibleName(AccessSwitchMeaning(std::clamp(content.action, 0, 2)));
    setAccessibleName(content.desc);
    update();
}

void TAppRulePanel::SetSelected(bool selected) {
    // ShowCurrentRow calls this on every panel, so the early return limits repainting to the
    // panels whose state changed.
    if (selected_ == selected) return;
    selected_ = selected;
    update();
}

// Returning true swallows the press. Pressing the delete button of a panel that is not current
// therefore only selects the rule, and a further press is needed to delete it. On the current
// panel, presses outside the switch return false and reach their control as usual.
bool TAppRulePanel::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::MouseButtonPress) return false;
    if (!selected_) {
        emit SelectRequested(row_);
        return true;  // the controls of a panel answer once its rule is current
    }
    if (watched == img_ckbAccessNet) {
        // The event position is relative to the watched widget, so y counts from the top of the
        // switch, not of the panel.
        emit SwitchPressed(static_cast<QMouseEvent*>(event)->position().toPoint().y());
        return true;
    }
    return false;
}

void TAppRulePanel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), selected_ ? kSelectedColour : MainColour());
    p.setPen(QColor(0x00, 0x00, 0xFF));
    p.setBrush(Qt::NoBrush);
    p.drawRect(QRect(QPoint(2, 4), QPoint(40, 38)));
    p.drawPixmap(QRect(5, 5, 32, 32), content_.icon);
    // Drawn where the switch takes its clicks, so each third of the picture
    // is the third that chooses it.
    p.drawPixmap(kSwitchLeft, kSwitchTop, AccessSwitchPicture(std::clamp(content_.action, 0, 2)));
    p.setPen(QColor(0x00, 0x80, 0x00));
    // Each panel draws its bottom line, which also separates it from the next one. Only the first
    // needs a line on top.
    if (row_ == 0) p.drawLine(0, 0, width(), 0);
    p.drawLine(0, height() - 1, width(), height() - 1);
}

// ------------------------------------------------------------- TfrmAppRulesList

TfrmAppRulesList::TfrmAppRulesList(TProgramServices& services, QWidget* parent) : QWidget(parent), services_(services) {
    setObjectName(QStringLiteral("frmAppRulesList"));
    setWindowTitle(QStringLiteral("应用程序访问网络权限设置"));
    resize(429, 320);
    setFont(FormFont(12));
    for (int i = 0; i < 3; ++i) imgckbAccessNet.append(AccessSwitchPicture(i));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    Panel2 = new TPanel(this);
    Panel2->setFixedHeight(22);
    Panel2->setFont(FormFont(12, true));
    Panel2->SetCaption(QStringLiteral("应用程序访问网络权限设置"));
    SetTag(Panel2, 1);
    layout->addWidget(Panel2);

    grdRulesList = new QScrollArea(this);
    grdRulesList->setFrameShape(QFrame::NoFrame);
    grdRulesList->setWidgetResizable(true);
    grdRulesList->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    panelHost_ = new QWidget;
    QPalette palette = panelHost_->palette();
    palette.setColor(QPalette::Window, MainColour());
    panelHost_->setPalette(palette);
    panelHost_->setAutoFillBackground(true);
    // Marks the host so that the colour scheme leaves its background, and the palette set above
    // stays.
    SetTransparent(panelHost_, true);
    panelLayout_ = new QVBoxLayout(panelHost_);
    panelLayout_->setContentsMargins(0, 0, 0, 0);
    panelLayout_->setSpacing(0);
    // The stretch stays last, since LoadPanels inserts new panels before it. It takes up the spare
    // height and keeps a short list at the top.
    panelLayout_->addStretch(1);
    grdRulesList->setWidget(panelHost_);
    layout->addWidget(grdRulesList, 1);
    // Comes last because it loads the panels, which need panelHost_ and panelLayout_.
    FormCreate();
}

TfrmAppRulesList::~TfrmAppRulesList() {
    FormDestroy();
    if (frmAppRulesList == this) frmAppRulesList = nullptr;
}

void TfrmAppRulesList::FormCreate() {
    // A failed open is reported, and construction goes on with the model and its connections.
    try {
        store::DM->OpenAppRulesEdit();
    } catch (const std::exception& e) {
        store::ShowError(e);
    }
    model_ = new TMemDataModel(Rules(), this);
    connect(model_, &QAbstractItemModel::modelReset, this, &TfrmAppRulesList::LoadPanels);
    connect(model_, &TMemDataModel::CurrentRowChanged, this, &TfrmAppRulesList::ShowCurrentRow);
    // The signals are connected only after the model is built, so the first fill has to be called
    // directly.
    LoadPanels();
}

void TfrmAppRulesList::FormDestroy() {
    // The model's link goes first: closing the table must not reach these panels.
    delete model_;
    model_ = nullptr;
    Rules().Close();
}

// Looks each path up once and keeps the result for the life of the list, the fallback picture
// included. The fallback serves both a null icon and an icon that yields no pixmap.
QPixmap TfrmAppRulesList::ProgramIcon(const QString& path) {
    auto cached = icons_.constFind(path);
    if (cached != icons_.constEnd()) return *cached;
    QPixmap picture;
    const QIcon icon = services_.ProgramIcon(services_.ProgramFile(path.toStdString()).IconName);
    if (!icon.isNull()) picture = icon.pixmap(32, 32);
    if (picture.isNull()) picture = AlarmFrame(kFallbackPicture);
    icons_.insert(path, picture);
    return picture;
}

TAppRulePanel::Row TfrmAppRulesList::RowContent(int row) {
    auto text = [&](const char* field) {
        return model_->data(model_->index(row, model_->FieldColumn(field))).toString();
    };
    TAppRulePanel::Row content;
    content.desc = text("cAppDesc");
    content.version = text("cAppVer");
    content.path = text("cAppModuleName");
    // Read under Qt::UserRole rather than as display text like the fields above, because a number
    // is needed.
    content.action =
        model_->data(model_->index(row, model_->FieldColumn("nActionWhenAccessNet")), Qt::UserRole).toInt();
    content.icon = ProgramIcon(content.path);
    return content;
}

// Adjusts the number of panels, then refills all of them, so the panel at index i shows row i.
// Going from five records to three drops the last two panels and rewrites the first three,
// whichever records were removed.
void TfrmAppRulesList::LoadPanels() {
    const int rows = model_->rowCount();
    while (PanelCount() < rows) {
        auto* panel = new TAppRulePanel(panelHost_);
        panelLayout_->insertWidget(PanelCount(), panel);
        connect(panel, &TAppRulePanel::SelectRequested, this, &TfrmAppRulesList::SelectRow);
        connect(panel, &TAppRulePanel::SwitchPressed, this, &TfrmAppRulesList::img_ckbAccessNetMouseDown);
        connect(panel->Label8, &QAbstractButton::clicked, this, &TfrmAppRulesList::lblAdvSetupClick);
        connect(panel->Label9, &QAbstractButton::clicked, this, &TfrmAppRulesList::btnDeleteClick);
        panel->show();
        panels_.push_back(panel);
    }
    // A panel may be going through its own click: it is hidden now, freed later.
    while (PanelCount() > rows) {
        panels_.back()->hide();
        panels_.back()->deleteLater();
        panels_.pop_back();
    }
    for (int row = 0; row < rows; ++row) panels_[row]->SetRow(row, RowContent(row));
    ShowCurrentRow();
}

void TfrmAppRulesList::ShowCurrentRow() {
    const int current = model_->CurrentRow();
    // A current row of -1 matches no filled panel, so none is highlighted.
    for (TAppRulePanel* panel : panels_) panel->SetSelected(panel->RowIndex() == current);
    // Once the layout has placed panels just added.
    QTimer::singleShot(0, this, [this] {
        // Checked again because the model may be gone or the list shorter by the time the timer
        // fires.
        const int row = model_ ? model_->CurrentRow() : -1;
        if (row >= 0 && row < PanelCount()) grdRulesList->ensureWidgetVisible(panels_[row], 0, 0);
    });
}

void TfrmAppRulesList::SelectRow(int row) {
    try {
        // The highlight is not touched here: it moves when the model reports CurrentRowChanged, so
        // a refused move leaves it on the old rule.
        model_->SetCurrentRow(row);
    } catch (const store::EAbort&) {
        // The modified rule could not be saved: the cursor stays on it.
    } catch (const std::exception& e) {
        store::ShowError(e);
    }
}

void TfrmAppRulesList::lblAdvSetupClick() {
    if (Rules().IsEmpty()) return;
    // The dialog takes no row and edits the current record. exec blocks until it closes, and the
    // unique_ptr then frees it.
    auto dialog = std::make_unique<TfrmAdvAppRulesEdit>(nullptr);
    ApplyColourScheme(dialog.get());
    dialog->exec();
}

void TfrmAppRulesList::btnDeleteClick() {
    if (Rules().IsEmpty()) return;
    // Any answer other than OK leaves the rule in place.
    if (services_.AskConfirm(LoadText(kStrDeleteRule)) != store::kAnswerOk) return;
    try {
        Rules().Delete();
    } catch (const store::EAbort&) {
    } catch (const std::exception& e) {
        store::ShowError(e);
    }
}

void TfrmAppRulesList::img_ckbAccessNetMouseDown(int y) {
    store::TdxMemData& rules = Rules();
    if (rules.IsEmpty()) return;
    // Dividing by 14 gives the position: y = 20 gives 1 (ask) and y = 41 gives 2 (deny). The clamp
    // keeps y = 42, which would give 3, at 2.
    const int third = std::clamp(y / (kSwitchHeight / 3), 0, 2);
    // True as soon as one of the four operation fields is set.
    auto granted = [&rules] {
        for (const char* field : {"bTCPConnect", "bTCPListen", "bUDPSend", "bUDPReceive"})
            if (rules.FieldByName(field).AsBoolean()) return true;
        return false;
    };
    // Allowing a program that may do nothing means choosing what it may do first.
    if (third == store::aanPermit && !granted()) lblAdvSetupClick();
    try {
        // Edit is called only from browsing. A record still being edited, for instance after a
        // refused post, takes the new value along with its pending changes.
        if (rules.State() == store::TDataSetState::dsBrowse) rules.Edit();
        rules.FieldByName("nActionWhenAccessNet").SetAsInteger(third);
        rules.Post();
    } catch (const store::EAbort&) {
        // Refused (a port range out of bounds): the rule stays being edited.
    } catch (const std::exception& e) {
        store::ShowError(e);
    }
}

}  // namespace pavise
