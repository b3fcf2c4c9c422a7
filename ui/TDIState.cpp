/*
 * Shows the network activity of programs as a tree of programs, protocols and connection lines,
 * built from the connection table the driver interface reads. A timer tick or showing the view
 * runs Refresh, which removes lines gone from the table, adds or updates a line for each record
 * the filter lets through, then prunes empty nodes. ConnectionLine turns a record into text and a
 * picture number; SetImage looks the number up in imgFcn, where drawn pictures come first and
 * program icons follow in tree order. Descriptions and icons are looked up on a worker thread,
 * cached by path in facts_ and applied on the view's thread. Tree and imgFcn must change together,
 * or a node shows another program's icon.
 */
#include "ui/TDIState.h"

#include <QComboBox>
#include <QHeaderView>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <cstring>
#include <filesystem>

#include "driverlink/DriverInterface.h"
#include "platform/AddressText.h"
#include "resources/StringTable.h"
#include "ui/Colours.h"
#include "ui/MessageDlg.h"
#include "ui/ProgramServices.h"
#include "ui/Tag.h"
#include "ui/Texts.h"

namespace pavise {

// Cleared by the destructor of the view it points to, so code using it must expect null.
TfrmTDIState* frmTDIState = nullptr;

namespace {

// Numbers of texts in the string table. The values passed to LoadFmtStr must stay in the order the
// text's placeholders expect, so a changed text and its call belong together.
constexpr int kStrListening = 30200, kStrListenRefused = 30201, kStrListenRefusedOn = 30202;
constexpr int kStrAccepted = 30205, kStrConnected = 30206, kStrConnecting = 30207, kStrDisconnected = 30208;
constexpr int kStrUdpPeer = 30230, kStrSystem = 31040, kStrNoPath = 31041;
constexpr int kStrHistory = 50060;
// The IP protocol numbers of TCP and UDP, compared directly with a record's Protocol.
constexpr std::uint32_t kTcp = 6, kUdp = 17;
// A refused listen needs both values in one record: AddressState 2 together with Permission 1.
// Either one alone is not shown as a refusal.
constexpr std::uint32_t kAddressReceiving = 2, kPermissionDenied = 1;
// These values are compared with a record's ConnectionState, so they are fixed by the records and
// cannot be renumbered here.
enum : std::uint32_t { csIdle = 0, csConnecting = 1, csListening = 2, csAccepted = 3, csConnected = 4 };
// The pictures below are drawn with coordinates meant for an 18 × 18 square and are not scaled.
// Another size here would crop them or leave a margin, and would also change the tree's icon size
// and the panel's icon label.
constexpr int kPictureSize = 18;

// ------------------------------------------------------------------ pictures

void Headphones(QPainter& p) {
    p.setPen(QPen(QColor(0x30, 0x30, 0x30), 1.6));
    p.setBrush(Qt::NoBrush);
    // Qt counts arc angles in sixteenths of a degree, counterclockwise from three o'clock, so 0 to
    // 180 * 16 is the upper half circle: the headband.
    p.drawArc(QRectF(3, 2, 12, 12), 0, 180 * 16);
    p.setPen(QPen(QColor(0x20, 0x20, 0x20), 1));
    p.setBrush(QColor(0x50, 0x50, 0x60));
    p.drawRoundedRect(QRectF(1.5, 8.5, 4, 7), 1.5, 1.5);
    p.drawRoundedRect(QRectF(12.5, 8.5, 4, 7), 1.5, 1.5);
}

// Leaves a round-capped red pen set in the painter, so anything drawn after it must set its own.
void RedCross(QPainter& p, const QRectF& box) {
    p.setPen(QPen(QColor(0xE0, 0x10, 0x10), 2, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(box.topLeft(), box.bottomRight());
    p.drawLine(box.bottomLeft(), box.topRight());
}

// The monitor takes 72 % of the box's height and the stand the rest. In a box 8 high the monitor
// ends at 5.76 and the base line lies at 5.76 + 1.5 + 0.5 = 7.76, just inside the box.
void SmallComputer(QPainter& p, const QRectF& box, const QColor& screen) {
    p.setPen(QPen(QColor(0x20, 0x20, 0x20), 1));
    p.setBrush(QColor(0xE4, 0xE4, 0xE4));
    const QRectF monitor(box.left(), box.top(), box.width(), box.height() * 0.72);
    p.drawRect(monitor);
    p.fillRect(monitor.adjusted(1.5, 1.5, -1, -1), screen);
    const qreal foot = monitor.bottom() + 1.5;
    p.drawLine(QPointF(box.center().x(), monitor.bottom()), QPointF(box.center().x(), foot));
    p.drawLine(QPointF(box.left() + 1, foot + 0.5), QPointF(box.right() - 1, foot + 0.5));
}

void TwoComputers(QPainter& p, const QColor& screen) {
    SmallComputer(p, QRectF(0.5, 1.5, 8, 8), screen);
    SmallComputer(p, QRectF(9.5, 8.5, 8, 8), screen);
}

}  // namespace

// The default also answers for program icons: SetImage caps their indexes at ifNoIcon before
// asking, so they read as an application.
QString TDIStatePictureMeaning(int index) {
    switch (index) {
        case ifListening: return QStringLiteral("监听");
        case ifListenRefused: return QStringLiteral("禁止监听");
        case ifConnecting: return QStringLiteral("正在连接");
        case ifConnected: return QStringLiteral("已连接");
        case ifDisconnected: return QStringLiteral("已断开");
        case ifProtocolTcp: return QStringLiteral("TCP");
        case ifProtocolUdp: return QStringLiteral("UDP");
        default: return QStringLiteral("应用程序");
    }
}

// An index without a case of its own gets the page with the question mark, which stands for a
// program whose own icon is not known.
QPixmap TDIStatePicture(int index) {
    QPixmap pixmap(kPictureSize, kPictureSize);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor screen(0x4A, 0x90, 0xE2);
    switch (index) {
        case ifListening:
            Headphones(p);
            p.setPen(Qt::NoPen);
            p.setBrush(QColor(0x10, 0xB0, 0x10));
            for (const QPointF& dot : {QPointF(9, 9), QPointF(7, 13), QPointF(11, 13)}) p.drawEllipse(dot, 1.6, 1.6);
            break;
        case ifListenRefused:
            Headphones(p);
            RedCross(p, QRectF(3, 3, 12, 12));
            break;
        case ifConnecting: {
            SmallComputer(p, QRectF(0.5, 4.5, 11, 10), screen);
            QPainterPath bolt;
            bolt.moveTo(15, 0.5);
            bolt.lineTo(10.5, 8);
            bolt.lineTo(13.5, 8);
            bolt.lineTo(11, 15);
            bolt.lineTo(17.5, 6);
            bolt.lineTo(14.5, 6);
            bolt.closeSubpath();
            p.setPen(QPen(QColor(0x90, 0x60, 0x00), 0.8));
            p.setBrush(QColor(0xFF, 0xD0, 0x20));
            p.drawPath(bolt);
            break;
        }
        case ifConnected:
            TwoComputers(p, screen);
            // Two right-angled cables, one through the lower left corner and one through the upper
            // right, join the computers.
            p.setPen(QPen(QColor(0x10, 0x90, 0x10), 1.5));
            p.drawLine(QPointF(4.5, 11), QPointF(4.5, 15));
            p.drawLine(QPointF(4.5, 15), QPointF(9, 15));
            p.drawLine(QPointF(13.5, 3), QPointF(13.5, 8));
            p.drawLine(QPointF(9, 3), QPointF(13.5, 3));
            break;
        case ifDisconnected:
            TwoComputers(p, QColor(0x80, 0x80, 0x80));
            RedCross(p, QRectF(4, 4, 10, 10));
            break;
        case ifProtocolTcp:
            // A plug: body, two pins and the cable.
            p.setPen(QPen(QColor(0x20, 0x20, 0x20), 1));
            p.setBrush(QColor(0x30, 0x70, 0xC0));
            p.drawRoundedRect(QRectF(5.5, 5.5, 8, 7), 1.5, 1.5);
            p.setBrush(QColor(0xC0, 0xC0, 0xC0));
            p.drawRect(QRectF(7, 1.5, 1.5, 4));
            p.drawRect(QRectF(10.5, 1.5, 1.5, 4));
            p.setPen(QPen(QColor(0x20, 0x20, 0x20), 2, Qt::SolidLine, Qt::RoundCap));
            p.setBrush(Qt::NoBrush);
            p.drawPath([] {
                QPainterPath cable;
                cable.moveTo(9.5, 12.5);
                cable.cubicTo(9.5, 17, 4, 14, 2, 17);
                return cable;
            }());
            break;
        case ifProtocolUdp:
            // An antenna sending waves.
            p.setPen(QPen(QColor(0x20, 0x20, 0x20), 1.5));
            p.drawLine(QPointF(9, 8), QPointF(9, 17));
            p.drawLine(QPointF(6, 17), QPointF(12, 17));
            p.setBrush(QColor(0xD0, 0x30, 0x30));
            p.drawEllipse(QPointF(9, 7), 1.5, 1.5);
            p.setBrush(Qt::NoBrush);
            p.setPen(QPen(QColor(0x20, 0x70, 0xD0), 1.3));
            // Two waves on each side of the antenna's head at (9, 7). Each arc spans 100 degrees:
            // 130 to 230 is centred on the left, -50 to 50 on the right. The outer radius of 6.5
            // reaches from 2.5 to 15.5 across.
            for (qreal r : {3.5, 6.5}) {
                p.drawArc(QRectF(9 - r, 7 - r, 2 * r, 2 * r), 130 * 16, 100 * 16);
                p.drawArc(QRectF(9 - r, 7 - r, 2 * r, 2 * r), -50 * 16, 100 * 16);
            }
            break;
        default: {
            // A page with its corner turned and a question mark.
            QPainterPath page;
            page.moveTo(3.5, 0.5);
            page.lineTo(11.5, 0.5);
            page.lineTo(15.5, 4.5);
            page.lineTo(15.5, 17.5);
            page.lineTo(3.5, 17.5);
            page.closeSubpath();
            p.setPen(QPen(QColor(0x40, 0x40, 0x40), 1));
            p.setBrush(Qt::white);
            p.drawPath(page);
            p.drawPolyline(QPolygonF({QPointF(11.5, 0.5), QPointF(11.5, 4.5), QPointF(15.5, 4.5)}));
            QFont font = FormFont(11, true);
            p.setFont(font);
            p.setPen(QColor(0x20, 0x50, 0xC0));
            p.drawText(QRectF(3.5, 3.5, 12, 14), Qt::AlignCenter, QStringLiteral("?"));
            break;
        }
    }
    return pixmap;
}

// ------------------------------------------------------------ connection lines

namespace {

// Joins the bytes in the order they are stored instead of reading them as one integer, so the
// result does not depend on the host's byte order.
std::string Dotted(const waldr::NetU32& address) {
    return std::to_string(address.bytes[0]) + "." + std::to_string(address.bytes[1]) + "." +
           std::to_string(address.bytes[2]) + "." + std::to_string(address.bytes[3]);
}

}  // namespace

// Works from its arguments and the string table alone, so it can be called without a view.
// remoteFull may be null; otherwise it must point to at least kAddressSize bytes. The result is a
// default TConnectionLine when no state below applies.
TConnectionLine ConnectionLine(const waldr::ConnectionRecord& r,
                               const std::function<std::string(std::uint16_t)>& portText,
                               const std::uint8_t* remoteFull, const std::string& hostName) {
    static const std::uint8_t kNone[waldr::kAddressSize] = {};
    // An address of all zero bytes counts as absent, and the four-byte address in the record is
    // used instead.
    const bool full = remoteFull && std::memcmp(remoteFull, kNone, sizeof kNone) != 0;
    TConnectionLine line;
    const bool refused = r.AddressState == kAddressReceiving && r.Permission == kPermissionDenied;
    // Shared by the UDP and TCP branches. A local port of 0 means there is no port to name, so the
    // text without a port is taken.
    auto refusal = [&] {
        line.Text =
            r.LocalPort != 0 ? LoadFmtStr(kStrListenRefusedOn, {portText(r.LocalPort)}) : LoadStr(kStrListenRefused);
        line.Image = ifListenRefused;
    };
    // UDP has no connection states here: a record is either receiving, refused or left as the
    // default line, and the TCP tests further down are not reached.
    if (r.Protocol == kUdp) {
        if (r.AddressState != kAddressReceiving) return line;
        if (refused) {
            refusal();
            return line;
        }
        line.Text = LoadFmtStr(kStrListening, {portText(r.LocalPort)});
        // The peer is added to the listening text only when the record carries one; a remote
        // address of 0 leaves the text ending after the local port.
        if (r.RemoteAddr.raw() != 0)
            line.Text += LoadFmtStr(kStrUdpPeer,
                                    {platform::NamedAddress(Dotted(r.RemoteAddr), hostName), portText(r.RemotePort)});
        line.Image = ifListening;
        return line;
    }
    // Later states overwrite what an earlier test wrote.
    if (refused) {
        refusal();
    } else if (r.ConnectionState == csListening) {
        line.Text = LoadFmtStr(kStrListening, {portText(r.LocalPort)});
        line.Image = ifListening;
    }
    const std::string remote =
        platform::NamedAddress(full ? platform::AddressText(remoteFull) : Dotted(r.RemoteAddr), hostName);
    // A refused record whose ConnectionState is 2 keeps the refusal, since listening has no case
    // here; with ConnectionState 4 the connected text and picture replace it.
    switch (r.ConnectionState) {
        case csConnected:
            line.Text =
                LoadFmtStr(kStrConnected, {remote, portText(r.RemotePort), r.BytesSent.get(), r.BytesReceived.get()});
            line.Image = ifConnected;
            break;
        case csConnecting:
            line.Text = LoadFmtStr(kStrConnecting, {remote, portText(r.RemotePort)});
            line.Image = ifConnecting;
            break;
        case csIdle:
            line.Text = LoadFmtStr(kStrDisconnected, {remote, portText(r.RemotePort)});
            line.Image = ifDisconnected;
            break;
        // Names the local port, the one the peer reached, where the outgoing states name the
        // remote port. It shares the picture of an outgoing connection.
        case csAccepted:
            line.Text =
                LoadFmtStr(kStrAccepted, {remote, portText(r.LocalPort), r.BytesSent.get(), r.BytesReceived.get()});
            line.Image = ifConnected;
            break;
        default: break;
    }
    return line;
}

// ---------------------------------------------------------------- TfrmTDIState

namespace {

// The cast is unchecked, so every item put into the tree must be a TTDINode; a plain
// QTreeWidgetItem would be read past its end.
TTDINode* Node(QTreeWidgetItem* item) { return static_cast<TTDINode*>(item); }

// TCP lines are the connection objects, UDP lines the address objects.
bool SameEndpoint(const waldr::ConnectionRecord& a, const waldr::ConnectionRecord& b) {
    // The protocol is compared first because the identifiers of the two kinds are different
    // fields. For UDP, records with the same AddressId therefore share one line, and the last one
    // in the table decides what it shows.
    if (a.Protocol != b.Protocol) return false;
    return a.Protocol == kTcp ? a.ConnectionId == b.ConnectionId : a.AddressId == b.AddressId;
}

QLabel* InfoLabel(QWidget* parent, const QString& text, bool bold, int left, int top, int width) {
    auto* label = new QLabel(text, parent);
    label->setFont(FormFont(12, bold));
    SetTransparent(label, true);
    Place(label, left, top, width, 17);
    return label;
}

}  // namespace

// Builds the widgets, then the connections, and calls FormCreate last because it uses the finished
// protocol box. The services are kept by reference and also used from the lookup thread, so they
// must outlive the view.
TfrmTDIState::TfrmTDIState(TProgramServices& services, QWidget* parent) : QWidget(parent), services_(services) {
    setObjectName(QStringLiteral("frmTDIState"));
    resize(422, 346);
    setFont(FormFont(12));
    auto* layout = ColumnLayout(this);
    Panel1 = TitleStrip(this, layout);
    Label1 = new QLabel(QStringLiteral("应用程序网络状态"), Panel1);
    Label1->setFont(FormFont(12, true));
    SetTransparent(Label1, true);
    Place(Label1, 8, 3, 130, 16);
    cbbProtocol = new QComboBox(Panel1);
    cbbProtocol->addItems({QStringLiteral("全部协议"), QStringLiteral("TCP协议"), QStringLiteral("UDP协议")});
    Place(cbbProtocol, 144, 1, 81, 20);
    btnHistory = new TepShadowBtn(Panel1);
    StyleShadowButton(btnHistory, LoadText(kStrHistory));
    btnHistory->setFont(FormFont(12, true));
    btnHistory->Radius = 6;
    btnHistory->ShadowOffset = 1;
    // Left of the console's close button, which lies over the strip's right end.
    Place(btnHistory, 294, 1, 84, 20);

    trvTDIState = new QTreeWidget(this);
    trvTDIState->setHeaderHidden(true);
    trvTDIState->setColumnCount(1);
    trvTDIState->setIndentation(23);
    trvTDIState->setIconSize(QSize(kPictureSize, kPictureSize));
    trvTDIState->setEditTriggers(QAbstractItemView::NoEditTriggers);
    trvTDIState->setSelectionBehavior(QAbstractItemView::SelectRows);
    trvTDIState->setAllColumnsShowFocus(true);
    // The column grows to its longest line and does not stretch, which lets long lines scroll
    // sideways. The minimum width set in eventFilter keeps it from getting narrower than the view.
    trvTDIState->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    trvTDIState->header()->setStretchLastSection(false);
    layout->addWidget(trvTDIState, 1);

    pnlFileInfor = new TPanel(this);
    pnlFileInfor->setFixedHeight(54);
    SetTag(pnlFileInfor, 1);
    layout->addWidget(pnlFileInfor);
    imgFileIcon = new QLabel(pnlFileInfor);
    Place(imgFileIcon, 2, 6, kPictureSize, kPictureSize);
    SetTransparent(imgFileIcon, true);
    txtAppDesc = InfoLabel(pnlFileInfor, QString(), true, 24, 2, 185);
    Label3 = InfoLabel(pnlFileInfor, QStringLiteral("版本:"), false, 243, 3, 34);
    txtAppVer = InfoLabel(pnlFileInfor, QString(), true, 277, 3, 100);
    Label2 = InfoLabel(pnlFileInfor, QStringLiteral("路径:"), false, 30, 22, 34);
    mmoModule = new QPlainTextEdit(pnlFileInfor);
    mmoModule->setReadOnly(true);
    mmoModule->setFrameShape(QFrame::NoFrame);
    mmoModule->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    mmoModule->document()->setDocumentMargin(1);
    SetTag(mmoModule, 1);
    Place(mmoModule, 64, 20, 313, 30);
    // The panel stays hidden until a program's node is clicked.
    pnlFileInfor->hide();

    // The interval is set here without starting the timer.
    Timer = new QTimer(this);
    Timer->setInterval(kTimerInterval);
    connect(Timer, &QTimer::timeout, this, &TfrmTDIState::TimerTimer);
    // QComboBox sends activated for a choice made by the user, not for setCurrentIndex, so the
    // preset in FormCreate does not trigger a rebuild.
    connect(cbbProtocol, &QComboBox::activated, this, &TfrmTDIState::cbbProtocolChange);
    connect(btnHistory, &QAbstractButton::clicked, this, [this] {
        QTreeWidgetItem* item = trvTDIState->currentItem();
        // Only a top-level node has a program path to pass. With no selection, a protocol or
        // connection line, or the SYSTEM node, the path is empty and the history opens for every
        // program.
        services_.ShowTrafficHistory(item && !item->parent() ? Node(item)->Data.Path : std::string());
    });
    connect(trvTDIState, &QTreeWidget::itemExpanded, this, &TfrmTDIState::trvTDIStateExpanding);
    // Mouse presses and resizes arrive at the tree's viewport, not at the tree widget itself, so
    // the filter has to sit there.
    trvTDIState->viewport()->installEventFilter(this);
    FormCreate();
}

TfrmTDIState::~TfrmTDIState() {
    FormDestroy();
    // Tests for this view first, so that destroying one view does not clear the pointer to
    // another.
    if (frmTDIState == this) frmTDIState = nullptr;
}

void TfrmTDIState::FormCreate() {
    // Appended in index order, so the position in imgFcn equals the picture's number. Program
    // icons are added behind these and the fixed part is never removed.
    for (int i = 0; i < kImgFirstProgram; ++i) imgFcn.append(TDIStatePicture(i));
    cbbProtocol->setCurrentIndex(kTcpOnly);
    // One thread means lookups run one after another instead of in parallel.
    lookups_.setMaxThreadCount(1);
}

// The order matters. Lookups not yet started are discarded, then the running one is waited for,
// because it uses this object and services_; only then are the nodes deleted.
void TfrmTDIState::FormDestroy() {
    Timer->stop();
    lookups_.clear();
    lookups_.waitForDone();
    trvTDIState->clear();
}

void TfrmTDIState::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Refreshes at once, so the view does not show old lines until the next tick.
    TimerTimer();
}

// The timer is restarted only if it was running before, so a refresh from showEvent does not
// switch on a timer that was off.
void TfrmTDIState::TimerTimer() {
    // A refresh never overlaps or queues behind a slow one.
    const bool running = Timer->isActive();
    Timer->stop();
    Refresh();
    if (running) Timer->start();
}

// Nodes hold the record of which icons are theirs, so clearing the tree requires cutting imgFcn
// back to its fixed pictures too. The tree fills again at the next refresh; facts_ is kept, so
// known programs get their names and icons without a new lookup.
void TfrmTDIState::cbbProtocolChange() {
    trvTDIState->clear();
    pnlFileInfor->hide();
    while (imgFcn.size() > kImgFirstProgram) imgFcn.removeLast();
}

std::string TfrmTDIState::PortText(std::uint16_t port) const { return services_.PortText(port); }

std::vector<waldr::ConnectionRecord> TfrmTDIState::ReadTable() {
    // A table that cannot be read leaves what the buffer held before.
    if (!driver_) return {};
    driver_->ReadConnectionTable();
    // The count is capped before it sizes the copy, so a larger reported count cannot make it run
    // beyond kMaxConnectionRecords rows.
    const std::uint32_t count = std::min<std::uint32_t>(driver_->ConnectionCount, waldr::kMaxConnectionRecords);
    std::vector<waldr::ConnectionRecord> table(count);
    // Copies whole rows in one block, which requires kConnectionRecordSize to equal the size of a
    // ConnectionRecord. The refresh then works on its own copy, whatever later driver calls do to
    // the buffer.
    if (count) std::memcpy(table.data(), driver_->ConnectionBuffer.get(), count * waldr::kConnectionRecordSize);
    return table;
}

// Without a driver ReadTable gives an empty table, so driver_ is not touched below and the tree
// empties itself. Addresses and host names belong to records by position, and a row beyond the end
// of either list gets null or an empty name.
void TfrmTDIState::Refresh() {
    const std::vector<waldr::ConnectionRecord> table = ReadTable();
    DropStaleConnections(table);
    // The driver interface keeps each row's full remote address beside it;
    // one call names the hosts of all of them.
    const std::vector<std::string> hosts =
        table.empty() ? std::vector<std::string>() : driver_->ReadHostNames(driver_->ConnectionAddresses);
    for (std::size_t i = 0; i < table.size(); ++i)
        AddRecord(table[i], i < driver_->ConnectionAddresses.size() ? driver_->ConnectionAddresses[i].data() : nullptr,
                  i < hosts.size() ? hosts[i] : std::string());
    PruneAndRenumber(table);
    if (trvTDIState->topLevelItemCount() == 0) pnlFileInfor->hide();
}

// Runs before new records are added and leaves emptied protocol nodes standing. A program that
// closes its last connection and opens another between two refreshes thus keeps its nodes, and
// with them their expanded state.
void TfrmTDIState::DropStaleConnections(const std::vector<waldr::ConnectionRecord>& table) {
    for (int p = 0; p < trvTDIState->topLevelItemCount(); ++p) {
        QTreeWidgetItem* program = trvTDIState->topLevelItem(p);
        for (int q = 0; q < program->childCount(); ++q) {
            QTreeWidgetItem* protocol = program->child(q);
            // Counts down because taking a child out moves the later ones forward by one.
            // takeChild hands over ownership, so the line must be deleted here.
            for (int c = protocol->childCount() - 1; c >= 0; --c) {
                const waldr::ConnectionRecord& line = Node(protocol->child(c))->Data.Record;
                const bool live = std::any_of(table.begin(), table.end(),
                                              [&](const waldr::ConnectionRecord& r) { return SameEndpoint(line, r); });
                if (!live) delete protocol->takeChild(c);
            }
        }
    }
}

void TfrmTDIState::AddRecord(const waldr::ConnectionRecord& record, const std::uint8_t* remoteFull,
                             const std::string& hostName) {
    // Finds or creates the three levels in turn: program by process id, protocol below it, line by
    // SameEndpoint. A filtered record creates no nodes at any level.
    const int filter = cbbProtocol->currentIndex();
    if ((filter == kTcpOnly && record.Protocol == kUdp) || (filter == kUdpOnly && record.Protocol == kTcp)) return;

    TTDINode* program = nullptr;
    for (int p = 0; p < trvTDIState->topLevelItemCount() && !program; ++p)
        if (Node(trvTDIState->topLevelItem(p))->Data.ProcessId == record.ProcessId)
            program = Node(trvTDIState->topLevelItem(p));
    // A process whose path cannot be found is skipped for now. As no node is left behind, its
    // records are tried again at the next refresh.
    if (!program && !(program = MakeProgramNode(record.ProcessId))) return;

    TTDINode* protocol = nullptr;
    for (int q = 0; q < program->childCount() && !protocol; ++q)
        if (Node(program->child(q))->Data.Protocol == record.Protocol) protocol = Node(program->child(q));
    if (!protocol) {
        protocol = new TTDINode;
        protocol->Data.NodeKind = TTDINodeData::Other;
        protocol->Data.ProcessId = record.ProcessId;
        protocol->Data.Protocol = record.Protocol;
        protocol->setText(0, record.Protocol == kTcp ? QStringLiteral("TCP") : QStringLiteral("UDP"));
        program->addChild(protocol);
        SetImage(protocol, record.Protocol == kTcp ? ifProtocolTcp : ifProtocolUdp);
    }

    TTDINode* line = nullptr;
    for (int c = 0; c < protocol->childCount() && !line; ++c)
        if (SameEndpoint(Node(protocol->child(c))->Data.Record, record)) line = Node(protocol->child(c));
    if (!line) {
        line = new TTDINode;
        line->Data.NodeKind = TTDINodeData::Other;
        protocol->addChild(line);
    }
    // Stored at every refresh, for old lines too, since DropStaleConnections compares this record
    // with the next table.
    line->Data.Record = record;
    const TConnectionLine shown = ConnectionLine(
        record, [this](std::uint16_t port) { return PortText(port); }, remoteFull, hostName);
    const QString text = QString::fromStdString(shown.Text);
    // Unchanged lines are left alone, so they do not flicker.
    if (line->text(0) != text) line->setText(0, text);
    SetImage(line, shown.Image);
}

// Returns a node already owned by the tree, or null when the process has no known path. The node
// starts with the file name and the common picture; description and icon replace them when the
// facts are there.
TTDINode* TfrmTDIState::MakeProgramNode(std::uint32_t processId) {
    auto* program = new TTDINode;
    program->Data.ProcessId = processId;
    // Process 0 has no program file, so it gets a fixed name and an empty path, and no lookup is
    // started for it.
    if (processId == 0) {
        program->setText(0, QStringLiteral("SYSTEM"));
    } else {
        const std::string path = ProgramPath(processId);
        if (path.empty()) {
            delete program;
            return nullptr;
        }
        program->Data.Path = path;
        program->setText(0, QString::fromStdString(std::filesystem::path(path).filename().string()));
    }
    program->Data.IconIndex = ifNoIcon;
    // The node must be in the tree before facts are applied: its icon's place is counted from the
    // nodes before it, and RenumberIcons reaches only nodes in the tree.
    trvTDIState->addTopLevelItem(program);
    SetImage(program, program->Data.IconIndex);
    if (!program->Data.Path.empty()) {
        // Three cases: an unknown path starts a lookup, an entry without a value means one is
        // under way and will reach this node when it ends, and a finished entry is applied at
        // once.
        const auto known = facts_.find(program->Data.Path);
        if (known == facts_.end())
            LookUpProgram(program->Data.Path);
        else if (known->second)
            ApplyProgramFacts(program, *known->second);
    }
    return program;
}

// The daemon names every user's programs (and those that hide from /proc);
// this program's own reads of /proc see only its user's.
std::string TfrmTDIState::ProgramPath(std::uint32_t processId) {
    // An answer from the daemon is used as it is; /proc is read only when there is no driver or it
    // knows no identity for the process.
    if (driver_)
        if (const auto identity = driver_->ReadProcessIdentity(processId)) return identity->path;
    return services_.ProcessPath(processId);
}

void TfrmTDIState::LookUpProgram(const std::string& path) {
    // The empty entry marks the lookup as pending, so a second process of the same program does
    // not start another. The path is captured by value below because the reference belongs to a
    // node that may be deleted before the thread runs.
    facts_[path] = std::nullopt;
    lookups_.start([this, path] {
        const TProgramFile facts = services_.ProgramFile(path);
        // Queued to the view: dropped with it if it goes first (its
        // destruction waits for this thread before anything else).
        QMetaObject::invokeMethod(
            this,
            [this, path, facts] {
                // Runs on the view's thread, so facts_ and the tree are touched by one thread and
                // need no lock. Nodes are searched anew by path: the first may be gone, and
                // several processes may run the same program.
                facts_[path] = facts;
                for (int p = 0; p < trvTDIState->topLevelItemCount(); ++p)
                    if (Node(trvTDIState->topLevelItem(p))->Data.Path == path)
                        ApplyProgramFacts(Node(trvTDIState->topLevelItem(p)), facts);
            },
            Qt::QueuedConnection);
    });
}

// The description is set even when no icon follows. A node that already has its own icon returns
// early, otherwise a second picture would be inserted and shift the icons of later programs.
void TfrmTDIState::ApplyProgramFacts(TTDINode* program, const TProgramFile& facts) {
    if (!facts.Description.empty()) program->setText(0, QString::fromStdString(facts.Description));
    if (facts.IconName.empty() || program->Data.OwnIcon) return;
    const QPixmap icon = services_.ProgramIcon(facts.IconName).pixmap(kPictureSize, kPictureSize);
    if (icon.isNull()) return;
    // Program icons stand in the order of their nodes.
    int at = kImgFirstProgram;
    // Counts the icons of the programs before this one. If the first program has an icon and the
    // second has none, the third one's icon goes to kImgFirstProgram + 1.
    for (int p = 0; p < trvTDIState->topLevelItemCount() && trvTDIState->topLevelItem(p) != program; ++p)
        at += Node(trvTDIState->topLevelItem(p))->Data.OwnIcon;
    imgFcn.insert(at, icon);
    // Must be set before renumbering, which gives an index only to nodes marked as having an icon.
    program->Data.OwnIcon = true;
    RenumberIcons();
}

void TfrmTDIState::RenumberIcons() {
    int c = kImgFirstProgram;
    for (int p = 0; p < trvTDIState->topLevelItemCount(); ++p) {
        TTDINode* program = Node(trvTDIState->topLevelItem(p));
        program->Data.IconIndex = program->Data.OwnIcon ? c++ : ifNoIcon;
        program->ImageIndex = -1;  // the picture at an index may have moved
        SetImage(program, program->Data.IconIndex);
    }
}

void TfrmTDIState::PruneAndRenumber(const std::vector<waldr::ConnectionRecord>& table) {
    // Icons are appended in the order of the program nodes and removed with
    // them, so the n-th program with an icon keeps image kImgFirstProgram + n - 1.
    int c = kImgFirstProgram;
    // p advances only past a node that stays, since after a removal the next node stands at p.
    // With three icon-bearing programs where the second ends, its picture at kImgFirstProgram + 1
    // is removed, and the third finds its own picture at that same index because c was not raised.
    for (int p = 0; p < trvTDIState->topLevelItemCount();) {
        TTDINode* program = Node(trvTDIState->topLevelItem(p));
        for (int q = program->childCount() - 1; q >= 0; --q)
            if (program->child(q)->childCount() == 0) delete program->takeChild(q);
        program->Data.IconIndex = program->Data.OwnIcon ? c : ifNoIcon;
        // Looks through the whole table, not just the records the filter let through. A program
        // stays only if it has both a record there and at least one protocol node left.
        const bool running = std::any_of(table.begin(), table.end(), [&](const waldr::ConnectionRecord& r) {
            return r.ProcessId == program->Data.ProcessId;
        });
        if (program->childCount() > 0 && running) {
            SetImage(program, program->Data.IconIndex);
            if (program->Data.OwnIcon) ++c;
            ++p;
            continue;
        }
        if (program->Data.OwnIcon && c < imgFcn.size()) imgFcn.removeAt(c);
        delete trvTDIState->takeTopLevelItem(p);
    }
}

void TfrmTDIState::SetImage(TTDINode* node, int index) {
    // An index that is negative or outside imgFcn leaves the node's present icon alone, and an
    // unchanged one saves a repaint. Whoever moves pictures within imgFcn must therefore reset
    // ImageIndex first, as RenumberIcons does.
    if (node->ImageIndex == index || index < 0 || index >= imgFcn.size()) return;
    node->ImageIndex = index;
    // The node's QIcon holds the picture itself, so later changes to imgFcn alter no icon already
    // shown until SetImage runs again.
    node->setIcon(0, QIcon(imgFcn[index]));
    // Assistive tools read the line's text as its name and this as what its picture says.
    node->setData(0, Qt::AccessibleDescriptionRole, TDIStatePictureMeaning(std::min<int>(index, ifNoIcon)));
}

void TfrmTDIState::trvTDIStateExpanding(QTreeWidgetItem* item) {
    // Opening a program also opens its first protocol, so its connections show with one click; a
    // second protocol stays closed. The child count ends the chain at the connection lines.
    if (item->childCount() > 0) item->child(0)->setExpanded(true);
}

bool TfrmTDIState::eventFilter(QObject* watched, QEvent* event) {
    if (watched != trvTDIState->viewport()) return QWidget::eventFilter(watched, event);
    if (event->type() == QEvent::MouseButtonPress)
        trvTDIStateMouseDown(static_cast<QMouseEvent*>(event)->position().toPoint());
    // The column is at least as wide as the view, so a selected line is
    // marked across the whole row; longer lines scroll sideways.
    if (event->type() == QEvent::Resize) trvTDIState->header()->setMinimumSectionSize(trvTDIState->viewport()->width());
    // The press is not consumed, so the tree still does its own selecting and expanding after the
    // panel has been updated.
    return QWidget::eventFilter(watched, event);
}

void TfrmTDIState::trvTDIStateMouseDown(const QPoint& position) {
    QTreeWidgetItem* item = trvTDIState->itemAt(position);
    // Information exists for programs alone: a press on empty space, a protocol or a connection
    // line hides the panel.
    if (!item || item->parent()) {
        pnlFileInfor->hide();
        return;
    }
    pnlFileInfor->show();
    trvTDIState->setCurrentItem(item);
    ShowProgramInformation(Node(item));
}

// Asks the package records directly instead of facts_, so the panel does not depend on whether the
// background lookup has finished.
void TfrmTDIState::ShowProgramInformation(TTDINode* program) {
    if (program->Data.ProcessId == 0) {
        imgFileIcon->setPixmap(imgFcn[ifNoIcon]);
        txtAppDesc->setText(LoadText(kStrSystem));
        txtAppVer->clear();
        mmoModule->setPlainText(LoadText(kStrNoPath));
        return;
    }
    // value() falls back to the common picture when ImageIndex lies outside the list, where
    // indexing would be invalid.
    imgFileIcon->setPixmap(imgFcn.value(program->ImageIndex, imgFcn[ifNoIcon]));
    const std::string& path = program->Data.Path;
    const TProgramFile file = path.empty() ? TProgramFile{} : services_.ProgramFile(path);
    // A file no package holds has no description, so its file name is shown and the version stays
    // empty.
    const std::string desc = file.Packaged ? file.Description : std::filesystem::path(path).filename().string();
    txtAppDesc->setText(QString::fromStdString(desc));
    mmoModule->setPlainText(QString::fromStdString(path));
    txtAppVer->setText(QString::fromStdString(file.Version));
}

}  // namespace pavise
