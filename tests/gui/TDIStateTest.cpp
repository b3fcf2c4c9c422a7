// The network usage view over a real waldr: real programs' connections and
// endpoints in the tree with their byte counts, gone when they close; the
// protocol filter and the program panel; and the wording of each line.
#include <arpa/inet.h>
#include <QComboBox>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>
#include <chrono>
#include <cstdio>
#include <set>

#include "AppRulesSupport.h"
#include "app/ModuleIcon.h"
#include "app/ModuleInfor.h"
#include "ui/TDIState.h"

namespace pavise {
namespace {

using test::AddRule;
using test::WaitUntil;
using pavise::harness::TestNetwork;

// Checks the usage view at two levels: ConnectionLine alone, fed with records built here, and the
// whole window over a running waldr with programs spawned in a test network. In the second, a
// program opens or closes a socket, the view's timer refreshes the tree, and the test polls until
// the expected node or line is there or gone. The tree is read at three depths: program, protocol,
// line. Programs are looked up again by process id after each wait, since a refresh may have
// removed a node.
waldr::ConnectionRecord Record(std::uint32_t protocol, std::uint32_t connectionState, std::uint32_t addressState = 0,
                               std::uint32_t permission = 2) {
    // Fields not set below, such as ProcessId, stay zero.
    waldr::ConnectionRecord r{};
    r.Protocol = protocol;
    r.ConnectionState = connectionState;
    r.AddressState = addressState;
    r.Permission = permission;
    // inet_addr returns the address in network byte order, while the ports are plain numbers. The
    // two byte counts differ, so a line that swapped them would fail.
    r.RemoteAddr.setRaw(::inet_addr("10.0.0.7"));
    r.RemotePort = 80;
    r.LocalPort = 139;
    r.BytesSent = 1200;
    r.BytesReceived = 3400;
    return r;
}

TEST(TDIStateLines, EachRecordKindHasItsWordingAndPicture) {
    // Only 139 gets a name. The expected texts therefore show both forms: the local port as
    // netbios-ssn[139] and the remote one as a bare 80.
    auto portText = [](std::uint16_t port) {
        return port == 139 ? std::string("netbios-ssn[139]") : std::to_string(port);
    };
    // Permission 1 is the refused case. With local port 0 the expected text leaves the port out
    // altogether instead of printing 0.
    waldr::ConnectionRecord refusedUdpAnyPort = Record(17, 0, 2, 1);
    refusedUdpAnyPort.LocalPort = 0;
    waldr::ConnectionRecord udpServer = Record(17, 0, 2);
    udpServer.RemoteAddr.setRaw(0);
    const struct {
        const char* name;
        waldr::ConnectionRecord record;
        std::string text;
        int image;
    } cases[] = {
        {"listening", Record(6, 2, 2), "在 netbios-ssn[139] 端口监听", ifListening},
        {"listen refused", Record(6, 2, 2, 1), "试图在 netbios-ssn[139] 端口监听，但被禁止 ", ifListenRefused},
        {"connected out", Record(6, 4, 1), "已连接 10.0.0.7 的 80 端口,发送 1200 字节,接收 3400 字节", ifConnected},
        {"connecting", Record(6, 1, 1), "正在尝试与 10.0.0.7 的 80 端口建立连接", ifConnecting},
        {"closed", Record(6, 0, 1), "已经断开与 10.0.0.7 的 80 端口的连接", ifDisconnected},
        {"accepted", Record(6, 3, 2), " 10.0.0.7 已连接 netbios-ssn[139] 端口，发送 1200 字节,接收 3400 字节",
         ifConnected},
        {"udp server", udpServer, "在 netbios-ssn[139] 端口监听", ifListening},
        {"udp with peer", Record(17, 0, 2), "在 netbios-ssn[139] 端口监听目的IP 10.0.0.7, 端口80", ifListening},
        {"udp refused, no port", refusedUdpAnyPort, "禁止监听 ", ifListenRefused},
        {"udp not receiving", Record(17, 0, 0), "", ifListening},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TConnectionLine line = ConnectionLine(c.record, portText);
        EXPECT_EQ(line.Text, c.text);
        // An empty text is the expected result for a record that has nothing to say; the picture
        // named in that row is not compared.
        if (!c.text.empty()) {
            EXPECT_EQ(line.Image, c.image);
        }
    }
    // An IPv6 peer's record holds 0.0.0.0: its full address names it; a row
    // without one (zero) keeps the record's.
    std::uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8};
    // The first four bytes and this last one give 2001:0db8, zeros, then 7, which is written in
    // short form as 2001:db8::7.
    v6[15] = 7;
    const std::uint8_t none[16] = {};
    EXPECT_EQ(ConnectionLine(Record(6, 4, 1), portText, v6).Text, "已连接 2001:db8::7 的 80 端口,发送 1200 字节,接收 3400 字节");
    EXPECT_EQ(ConnectionLine(Record(6, 1, 1), portText, none).Text, "正在尝试与 10.0.0.7 的 80 端口建立连接");
    // A host name a program looked up stands beside the address, TCP or UDP.
    EXPECT_EQ(ConnectionLine(Record(6, 4, 1), portText, v6, "web.example.test").Text,
              "已连接 2001:db8::7 (web.example.test) 的 80 端口,发送 1200 字节,接收 3400 字节");
    EXPECT_EQ(ConnectionLine(Record(17, 0, 2), portText, none, "web.example.test").Text,
              "在 netbios-ssn[139] 端口监听目的IP 10.0.0.7 (web.example.test), 端口80");
}

// ---------------------------------------------------------------- real daemon

class UsageView : public test::MainFormOnWaldr {
protected:
    // A skip or a fatal failure in the base SetUp only returns from that function, so it is tested
    // here before frmMain is used. The view gets its driver interface before its timer starts, so
    // that no tick comes without one.
    void SetUp() override {
        test::MainFormOnWaldr::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        console_ = std::make_unique<test::ConsoleStandIn>();
        view = frmTDIState = console_->Embed<TfrmTDIState>();
        view->SetDriverInterface(frmMain->DriverInterface());
        view->Timer->start();
    }
    // The view goes before the console it is embedded in, and both go before the base takes down
    // what the view's driver interface belongs to. After an early return from SetUp both pointers
    // are null and the first two steps do nothing.
    void TearDown() override {
        delete view;
        console_.reset();
        test::MainFormOnWaldr::TearDown();
    }

    // Searches the top level only. Null means the program has no node at the moment, which the
    // tests use as the sign that it is gone; a returned pointer holds only until a refresh removes
    // the node.
    TTDINode* Program(pid_t pid) const {
        for (int i = 0; i < view->trvTDIState->topLevelItemCount(); ++i) {
            // The cast is unchecked and relies on the view making its top-level items as TTDINode.
            auto* node = static_cast<TTDINode*>(view->trvTDIState->topLevelItem(i));
            if (node->Data.ProcessId == static_cast<std::uint32_t>(pid)) return node;
        }
        return nullptr;
    }
    // Lines under the program's protocol node "TCP" or "UDP".
    QStringList Lines(pid_t pid, const QString& protocol) const {
        // The list is empty both when the program has no node and when it has no node for this
        // protocol.
        QStringList lines;
        if (TTDINode* program = Program(pid))
            for (int q = 0; q < program->childCount(); ++q)
                if (program->child(q)->text(0) == protocol)
                    for (int c = 0; c < program->child(q)->childCount(); ++c)
                        lines << program->child(q)->child(c)->text(0);
        return lines;
    }
    // The tree as text, for failure messages.
    std::string Dump() const {
        std::string out;
        // The iterator visits a parent before its children, so each program is followed by its
        // protocol nodes and their lines.
        QTreeWidgetItemIterator it(view->trvTDIState);
        for (; *it; ++it)
            out +=
                std::to_string(static_cast<TTDINode*>(*it)->Data.ProcessId) + " " + (*it)->text(0).toStdString() + "\n";
        return out;
    }
    bool AnyProtocolNode(const QString& protocol) const {
        for (int i = 0; i < view->trvTDIState->topLevelItemCount(); ++i)
            for (int q = 0; q < view->trvTDIState->topLevelItem(i)->childCount(); ++q)
                if (view->trvTDIState->topLevelItem(i)->child(q)->text(0) == protocol) return true;
        return false;
    }
    // The item must not be null. Scrolling comes first because visualItemRect is in viewport
    // coordinates and gives no usable rectangle for an item that is not laid out.
    void ClickNode(QTreeWidgetItem* item) {
        view->trvTDIState->scrollToItem(item);
        QTest::mouseClick(view->trvTDIState->viewport(), Qt::LeftButton, {},
                          view->trvTDIState->visualItemRect(item).center());
    }

    std::unique_ptr<test::ConsoleStandIn> console_;
    TfrmTDIState* view = nullptr;
};

TEST_F(UsageView, ARealConnectionShowsGrowingByteCountsAndGoesWhenItCloses) {
    // Where /bin is a link, this gives the real file, such as /usr/bin/bash. The rule and the
    // panel's path are both held to this one string.
    const std::string bash = std::filesystem::canonical("/bin/bash").string();
    AddRule({bash, "bash", "( 无 )", store::aanPermit});
    // Sends 1000 bytes every 0.3 s to the LAN's sink, closes the connection and lives on a while.
    auto& client =
        net_->Spawn(net_->Workstation(), {bash, "-c",
                                          "exec 3<>/dev/tcp/192.168.50.2/8080 || exit 9; "
                                          "for i in $(seq 1 20); do head -c 1000 /dev/zero >&3; sleep 0.3; done; "
                                          "exec 3>&-; sleep 4"});
    // The port is matched loosely because the decoder may put a name around the number, as in
    // name[8080]. The first group is the count of bytes sent.
    const QRegularExpression connected(
        QStringLiteral("^已连接 192\\.168\\.50\\.2 的 \\S*8080\\S* 端口,发送 (\\d+) 字节,接收 (\\d+) 字节$"));
    // Returns -1 while no connected line exists, so neither a missing line nor a count of 0 passes
    // the first wait.
    auto sentBytes = [&]() -> long {
        for (const QString& line : Lines(client.Pid(), QStringLiteral("TCP"))) {
            const auto match = connected.match(line);
            if (match.hasMatch()) return match.captured(1).toLong();
        }
        return -1;
    };
    ASSERT_TRUE(WaitUntil([&] { return sentBytes() > 0; })) << client.Output() << Dump();
    const long first = sentBytes();
    // The client sends for about 6 seconds, 20 times 1000 bytes with 0.3 s between, so a later
    // refresh has a larger count to show.
    ASSERT_TRUE(WaitUntil([&] { return sentBytes() > first; }, 5000)) << "the count should grow from " << first;
    EXPECT_EQ(Program(client.Pid())->text(0).isEmpty(), false);

    view->trvTDIState->expandAll();
    ClickNode(Program(client.Pid()));
    EXPECT_TRUE(view->pnlFileInfor->isVisible());
    EXPECT_EQ(view->mmoModule->toPlainText().toStdString(), bash);
    test::SaveScreenshot(QStringLiteral("usage_tree_live"), &console_->frame);

    // The connection closes while the program still runs: its line, then its
    // protocol node and its program node go.
    ASSERT_TRUE(WaitUntil([&] { return Program(client.Pid()) == nullptr; }, 12000)) << client.Output();
    // A zero wait only asks whether the client has ended. No result means it is still in its final
    // 4 second sleep, so the node left because the connection closed and not because the process
    // exited.
    EXPECT_FALSE(client.Wait(test::Millis(0)).has_value()) << "gone while the program still ran";
    EXPECT_EQ(frmMain->AlertDialog(), nullptr);
}

// Another user's program, which this program cannot read in /proc, is named
// by the daemon; its IPv6 peer shows by its whole address.
TEST_F(UsageView, AnotherUsersProgramAndItsIpv6PeerAreShownWhole) {
    net_->EnableIpv6();
    net_->Spawn(net_->Lan(), {pavise::harness::TestProgram("tcp_sink"), "8081", "--bind", "::", "--quiet"});
    // Without this wait the client could connect before the sink listens, be refused and leave
    // with status 9.
    ASSERT_TRUE(pavise::harness::WaitForTcpListen(net_->Lan(), 8081));
    const std::string bash = std::filesystem::canonical("/bin/bash").string();
    AddRule({bash, "bash", "( 无 )", store::aanPermit});
    // setpriv replaces itself with bash, so the spawned process id is bash's own. The closing
    // "true" keeps sleep from being the last command: bash may replace itself with a last command,
    // and the process id would then belong to sleep instead.
    auto& client = net_->Spawn(
        net_->Workstation(),
        {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", bash, "-c",
         std::string("exec 3<>/dev/tcp/") + TestNetwork::kLanAddress6 + "/8081 || exit 9; sleep 6; true"});
    // Only the start of the line is fixed, since the port's wording and the byte counts follow.
    // The space after the address makes sure it is matched to its end.
    const QString line = QStringLiteral("已连接 %1 的 ").arg(QString::fromLatin1(TestNetwork::kLanAddress6));
    ASSERT_TRUE(WaitUntil([&] {
        const auto lines = Lines(client.Pid(), QStringLiteral("TCP"));
        return std::any_of(lines.begin(), lines.end(), [&](const QString& l) { return l.startsWith(line); });
    })) << client.Output() << Dump();
    view->trvTDIState->expandAll();
    ClickNode(Program(client.Pid()));
    EXPECT_EQ(view->mmoModule->toPlainText().toStdString(), bash);
    test::SaveScreenshot(QStringLiteral("usage_tree_other_user_ipv6"), &console_->frame);
}

TEST_F(UsageView, FilterStartsAtTcpAndAnotherChoiceRebuildsTheTree) {
    const std::string sink = test::TestProgramPath("tcp_sink"), server = test::TestProgramPath("udp_server");
    AddRule({sink, "tcp_sink", "( 无 )", store::aanPermit, false, true});
    AddRule({server, "udp_server", "( 无 )", store::aanPermit, false, false, false, true});
    auto& tcp = net_->Spawn(net_->Workstation(), {test::TestProgram("tcp_sink"), "9000", "--quiet"});
    auto& udp = net_->Spawn(net_->Workstation(), {test::TestProgram("udp_server"), "5000"});

    EXPECT_EQ(view->cbbProtocol->currentText(), QStringLiteral("TCP协议"));
    // The TCP line is awaited first, so that the checks for missing UDP nodes look at a tree that
    // has been filled.
    ASSERT_TRUE(WaitUntil([&] {
        return Lines(tcp.Pid(), QStringLiteral("TCP")).contains(QStringLiteral("在 9000 端口监听"));
    })) << tcp.Output();
    EXPECT_FALSE(AnyProtocolNode(QStringLiteral("UDP")));
    // A program whose only endpoint is filtered out gets no program node at all, not an empty one.
    EXPECT_EQ(Program(udp.Pid()), nullptr);

    // The program panel: a program node shows it, any other node hides it.
    ClickNode(Program(tcp.Pid()));
    EXPECT_TRUE(view->pnlFileInfor->isVisible());
    EXPECT_EQ(view->txtAppDesc->text(), QStringLiteral("tcp_sink"));
    EXPECT_EQ(view->mmoModule->toPlainText().toStdString(), sink);
    Program(tcp.Pid())->setExpanded(true);
    // The first child is the protocol node, one level below the program.
    ClickNode(Program(tcp.Pid())->child(0));
    EXPECT_FALSE(view->pnlFileInfor->isVisible());

    view->cbbProtocol->setFocus();
    QTest::keyClick(view->cbbProtocol, Qt::Key_Up);  // 全部协议
    EXPECT_EQ(view->cbbProtocol->currentIndex(), TfrmTDIState::kAllProtocols);
    // No wait stands between the key press and this check, so the change of filter itself must
    // empty the tree; the next refresh fills it.
    EXPECT_EQ(view->trvTDIState->topLevelItemCount(), 0) << "the tree starts afresh";
    ASSERT_TRUE(WaitUntil([&] {
        return Lines(udp.Pid(), QStringLiteral("UDP")).contains(QStringLiteral("在 5000 端口监听")) &&
               !Lines(tcp.Pid(), QStringLiteral("TCP")).isEmpty();
    })) << udp.Output();
    view->trvTDIState->expandAll();
    test::SaveScreenshot(QStringLiteral("usage_tree_all_protocols"), &console_->frame);

    // The first press passes through TCP and the second reaches UDP, so the tree is restarted
    // twice.
    QTest::keyClick(view->cbbProtocol, Qt::Key_Down);
    QTest::keyClick(view->cbbProtocol, Qt::Key_Down);  // UDP协议
    ASSERT_TRUE(WaitUntil([&] { return Program(udp.Pid()) != nullptr; }));
    EXPECT_FALSE(AnyProtocolNode(QStringLiteral("TCP")));
    EXPECT_EQ(frmMain->AlertDialog(), nullptr);
}

// Program icons are appended to the image list in the order of the program
// nodes and leave with them, so the others move up.
TEST_F(UsageView, ProgramIconsKeepTheirOrderWhenAProgramEnds) {
    const std::string python = "/usr/bin/python3.11";
    // Without an icon for the interpreter, the wait for OwnIcon below could not succeed, so the
    // test is skipped. The probe lives only for this condition.
    if (TModuleInfor probe; !probe.LoadFileIcon(python) || ModuleIcon(probe).isNull())
        GTEST_SKIP() << python << " has no desktop icon here";
    AddRule({python, "python", "( 无 )", store::aanPermit, false, true});
    std::vector<test::Process*> servers;
    // All three run the same executable, yet each node is expected to have an image of its own:
    // images belong to nodes, not to files.
    for (int port : {9101, 9102, 9103}) {
        const std::string code = "import socket,time\ns=socket.socket()\ns.bind(('', " + std::to_string(port) +
                                 "))\ns.listen()\ntime.sleep(60)";
        servers.push_back(&net_->Spawn(net_->Workstation(), {python, "-c", code}));
        // One at a time, so the nodes come in this order; the icon follows
        // from the package database's answer.
        ASSERT_TRUE(WaitUntil([&] {
            const TTDINode* node = Program(servers.back()->Pid());
            return node && node->Data.OwnIcon;
        })) << servers.back()->Output();
    }
    // Looks each node up anew and leaves out ended programs, so the list shrinks from three
    // entries to two after the stop.
    auto images = [&] {
        std::vector<int> indexes;
        for (test::Process* server : servers)
            if (TTDINode* node = Program(server->Pid())) indexes.push_back(node->ImageIndex);
        return indexes;
    };
    EXPECT_EQ(images(), (std::vector<int>{kImgFirstProgram, kImgFirstProgram + 1, kImgFirstProgram + 2}));
    EXPECT_EQ(view->imgFcn.size(), kImgFirstProgram + 3);
    view->trvTDIState->expandAll();
    ClickNode(Program(servers.back()->Pid()));
    test::SaveScreenshot(QStringLiteral("usage_tree_program_icons"), &console_->frame);

    servers.front()->Stop(test::Millis(2000));
    ASSERT_TRUE(WaitUntil([&] { return Program(servers.front()->Pid()) == nullptr; }));
    // Removing the first image shifts the rest down: the second program goes from kImgFirstProgram
    // + 1 to kImgFirstProgram, the third from + 2 to + 1. An index left as it was would show a
    // neighbour's icon or point past the end.
    EXPECT_EQ(images(), (std::vector<int>{kImgFirstProgram, kImgFirstProgram + 1}));
    EXPECT_EQ(view->imgFcn.size(), kImgFirstProgram + 2);
}

// Two hundred new programs, each its own executable that no package owns (so
// every look-up walks the whole package database), appear in one refresh with
// their file names; their nodes are never held up by the look-ups. The refresh's
// time on the user-interface thread and the time of the look-ups the refresh
// used to make there itself are printed, not judged.
TEST_F(UsageView, TwoHundredNewProgramsAppearInOneRefresh) {
    constexpr int kPrograms = 200;
    // With the timer running, the view would pick the programs up a few at a time as they start;
    // stopped, it leaves all of them to the one refresh called below.
    view->Timer->stop();
    frmMain->DriverInterface()->SetAppControl(false);  // no question for each listener
    // mkdtemp writes the final name into this array, so it must be writable.
    char tmpl[] = "/tmp/pavise-usage-XXXXXX";
    const std::filesystem::path folder = ::mkdtemp(tmpl);
    std::vector<std::string> paths;
    std::set<std::uint32_t> pids;
    std::vector<test::Process*> sinks;
    for (int i = 0; i < kPrograms; ++i) {
        paths.push_back((folder / ("sink" + std::to_string(i))).string());
        std::filesystem::copy_file(test::TestProgram("tcp_sink"), paths.back());
        sinks.push_back(&net_->Spawn(net_->Workstation(), {paths.back(), std::to_string(20000 + i), "--quiet"}));
        pids.insert(static_cast<std::uint32_t>(sinks.back()->Pid()));
    }
    TDriverInterface& driver = *frmMain->DriverInterface();
    ASSERT_TRUE(WaitUntil(
        [&] {
            // The test reads the driver's table itself, without touching the view, until all the
            // listeners are in it; only then can one refresh show them all.
            driver.ReadConnectionTable();
            std::set<std::uint32_t> seen;
            // The buffer is raw memory read as records. The loop stops at the smaller of the
            // reported count and kMaxConnectionRecords.
            const auto* records = reinterpret_cast<const waldr::ConnectionRecord*>(driver.ConnectionBuffer.get());
            for (std::uint32_t r = 0; r < std::min<std::uint32_t>(driver.ConnectionCount, waldr::kMaxConnectionRecords);
                 ++r)
                if (pids.count(records[r].ProcessId)) seen.insert(records[r].ProcessId);
            // Only ids from pids are inserted, and each once however many records it has, so equal
            // sizes mean equal sets.
            return seen.size() == pids.size();
        },
        30000));

    const auto start = std::chrono::steady_clock::now();
    // Called directly, so the refresh runs on this thread and its whole time is measured. The
    // nodes are counted straight after, with no wait in which late look-up results could arrive.
    view->TimerTimer();
    const auto refresh = std::chrono::steady_clock::now() - start;
    int shown = 0;
    for (std::uint32_t pid : pids) shown += Program(static_cast<pid_t>(pid)) != nullptr;
    EXPECT_EQ(shown, kPrograms) << Dump();

    // A tenth of them is enough to tell what the whole took.
    constexpr int kSampled = kPrograms / 10;
    const auto before = std::chrono::steady_clock::now();
    for (int i = 0; i < kSampled; ++i) {
        TModuleInfor info;
        info.ReadVersionInfo(paths[i]);
        info.LoadFileIcon(paths[i]);
    }
    // 20 of the 200 look-ups are timed and the result is multiplied by 10: 1.5 s measured would be
    // reported as about 15000 ms.
    const auto lookups = (std::chrono::steady_clock::now() - before) * (kPrograms / kSampled);
    using ms = std::chrono::duration<double, std::milli>;
    std::printf("usage view, %d new programs: refresh %.1f ms on the user-interface thread; the look-ups it "
                "used to make there: about %.0f ms more (%d timed)\n",
                kPrograms, ms(refresh).count(), ms(lookups).count(), kSampled);
    RecordProperty("refresh_ms", static_cast<int>(ms(refresh).count()));
    RecordProperty("lookups_ms", static_cast<int>(ms(lookups).count()));
    for (test::Process* sink : sinks) sink->Stop(test::Millis(2000));
    // The sinks run from copies in this folder, so they are stopped before it is deleted.
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace pavise
