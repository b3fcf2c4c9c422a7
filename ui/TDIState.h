// The network usage view: programs, their endpoints and connections, embedded
// in the console. A tree of programs, their protocols and their connection
// lines, kept up to date in place from the daemon's connection table.
#pragma once

#include <QList>
#include <QPixmap>
#include <QThreadPool>
#include <QTreeWidgetItem>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "driver/shared/DriverRecords.h"
#include "ui/Buttons.h"
#include "ui/ProgramServices.h"

class QComboBox;
class QPlainTextEdit;
class QTimer;
class QTreeWidget;

namespace pavise {

class TDriverInterface;

// Fixed pictures of the node image list; program icons follow from kImgFirstProgram.
enum TImgFcn {
    ifListening,
    ifListenRefused,
    ifConnecting,
    ifConnected,
    ifDisconnected,
    ifProtocolTcp,
    ifProtocolUdp,
    ifNoIcon,
    kImgFirstProgram
};
QPixmap TDIStatePicture(int index);
// What a picture of the list says (program icons: "应用程序").
QString TDIStatePictureMeaning(int index);

// What a tree node stands for. Programs keep their process id and whether they
// brought an icon; protocol nodes their protocol; connection lines the
// record they were made from, whose identities match them to later tables.
struct TTDINodeData {
    enum Kind { Program = 0, Other = 1 };
    Kind NodeKind = Program;
    int IconIndex = ifNoIcon;
    bool OwnIcon = false;
    std::string Path;  // programs: the executable, whose package facts come later
    std::uint32_t ProcessId = 0;
    std::uint32_t Protocol = 0;
    waldr::ConnectionRecord Record{};
};

class TTDINode : public QTreeWidgetItem {
public:
    TTDINodeData Data;
    int ImageIndex = -1;
};

// The line of a connection record and the picture that goes with it; an
// empty text for a UDP endpoint that neither listens nor receives.
struct TConnectionLine {
    std::string Text;
    int Image = ifListening;
};
// `portText` names a port ("name[port]" or the number); `remoteFull`, when
// given and not zero, is the peer's full address (an IPv6 peer's record
// holds 0.0.0.0); `hostName`, when not empty, the host name a local program
// looked up for it, shown beside the address.
TConnectionLine ConnectionLine(const waldr::ConnectionRecord& record,
                               const std::function<std::string(std::uint16_t)>& portText,
                               const std::uint8_t* remoteFull = nullptr, const std::string& hostName = {});

class TfrmTDIState : public QWidget {
    Q_OBJECT
public:
    static constexpr int kTimerInterval = 921;
    enum { kAllProtocols = 0, kTcpOnly = 1, kUdpOnly = 2 };

    // Embedded in the console; clears frmTDIState when destroyed.
    TfrmTDIState(TProgramServices& services, QWidget* parent);
    ~TfrmTDIState() override;

    // The console hands over the daemon's interface (not owned) and starts Timer.
    void SetDriverInterface(TDriverInterface* driver) { driver_ = driver; }

    void TimerTimer();
    void cbbProtocolChange();

    TPanel* Panel1;
    QLabel* Label1;
    QComboBox* cbbProtocol;
    // Opens the traffic history with the program chosen in the tree (every program when none is).
    TepShadowBtn* btnHistory;
    QTreeWidget* trvTDIState;
    TPanel* pnlFileInfor;
    QLabel* imgFileIcon;
    QLabel* txtAppDesc;
    QLabel* Label3;
    QLabel* txtAppVer;
    QLabel* Label2;
    QPlainTextEdit* mmoModule;
    QTimer* Timer;
    QList<QPixmap> imgFcn;

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void FormCreate();
    void FormDestroy();
    void Refresh();
    std::vector<waldr::ConnectionRecord> ReadTable();
    void DropStaleConnections(const std::vector<waldr::ConnectionRecord>& table);
    void AddRecord(const waldr::ConnectionRecord& record, const std::uint8_t* remoteFull, const std::string& hostName);
    TTDINode* MakeProgramNode(std::uint32_t processId);
    std::string ProgramPath(std::uint32_t processId);
    void PruneAndRenumber(const std::vector<waldr::ConnectionRecord>& table);
    void SetImage(TTDINode* node, int index);
    void trvTDIStateExpanding(QTreeWidgetItem* item);
    void trvTDIStateMouseDown(const QPoint& position);
    void ShowProgramInformation(TTDINode* program);
    std::string PortText(std::uint16_t port) const;
    // What the package database says of a program (its description and icon)
    // is looked up off the user-interface thread, once per path; the answer
    // comes back as an event and fills every node of that path.
    void LookUpProgram(const std::string& path);
    void ApplyProgramFacts(TTDINode* program, const TProgramFile& facts);
    void RenumberIcons();

    TProgramServices& services_;
    TDriverInterface* driver_ = nullptr;
    QThreadPool lookups_;                                       // one thread: look-ups one after another
    std::map<std::string, std::optional<TProgramFile>> facts_;  // by path; empty while asked
};

// The network usage view while it exists.
extern TfrmTDIState* frmTDIState;

}  // namespace pavise
