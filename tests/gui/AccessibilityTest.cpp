// What assistive tools read of the windows, through the real accessibility bus
// (AT-SPI, on the private session bus tests/gui/a11y-bus starts): the texts and
// pictures the screen shows, not the stored values behind them.
#include <QJsonArray>

#include "AtSpiSupport.h"
#include "MainFormSupport.h"
#include "ServicesStandIn.h"
#include "store/RuleTables.h"
#include "ui/AppRulesList.h"
#include "ui/IPRulesList.h"
#include "ui/Pictures.h"

namespace pavise {
namespace {

using test::ReadThroughAtSpi;

// Shows a list window over a test main form, reads the whole program back through
// ReadThroughAtSpi, and compares the strings found with what the cells and pictures display. The
// expected texts come from the painting helpers or from the meaning of a picture, so a raw stored
// number leaking out fails the test. The host has to exist before rules are added, because AddRule
// writes to the editing table of store::DM, opening it if it is not active.
void AddRule(const char* path, const char* desc, int action) {
    store::TdxMemData& t = store::DM->tblAppRulesEdit;
    if (!t.Active()) store::DM->OpenAppRulesEdit();
    t.Append();
    t.FieldByName("cAppModuleName").SetAsString(path);
    t.FieldByName("cAppDesc").SetAsString(desc);
    t.FieldByName("nActionWhenAccessNet").SetAsInteger(action);
    t.Post();
}

// Reads the number out of the stored record by row index, so the result does not depend on which
// record the table currently stands on.
std::int32_t Number(const store::TdxMemData& t, int row, const char* field) {
    return t.StoredRecord(row).at(t.FieldByName(field).Index()).number;
}

TEST(Accessibility, IPRulesListReadsAsPaintedAndItsPictureButtonsByTheirHints) {
    test::MainFormHost host;
    test::ServicesStandIn services(host.folder.dir);
    TfrmIPRulesList list(services, nullptr);
    list.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&list));
    const store::TdxMemData& t = host.dm->tblIPRules;
    ASSERT_GT(t.StoredRecordCount(), 10u);

    const QJsonObject read = ReadThroughAtSpi();
    const QJsonArray tables = read[QStringLiteral("tables")].toArray();
    ASSERT_EQ(tables.size(), 1);
    const QJsonArray rows = tables[0].toArray();
    // Equal row counts let r index the rows read and the stored records alike in the loop below.
    ASSERT_EQ(rows.size(), static_cast<int>(t.StoredRecordCount()));
    bool readLan = false, readAnyPort = false;
    for (int r = 0; r < rows.size(); ++r) {
        SCOPED_TRACE(r);
        const QJsonObject cells = rows[r].toObject();
        const auto cell = [&](const char* title) { return cells[QString::fromUtf8(title)].toString(); };
        // A cell without painted text counts as an empty string, so the two checks on 对方IP further
        // down are needed: an empty text on both sides would otherwise pass.
        const auto painted = [&](const char* field) { return IPRuleCellText(t, r, field).value_or(QString()); };
        EXPECT_EQ(cell("名称"), QString::fromStdString(t.StoredRecord(r).at(t.FieldByName("Name").Index()).text));
        EXPECT_EQ(cell("协议"), painted("ProtocolOnIP"));
        EXPECT_EQ(cell("对方IP"), painted("RemoteIP"));
        EXPECT_EQ(cell("对方端口"), painted("RemotePort"));
        EXPECT_EQ(cell("本机端口"), painted("LocalPort"));
        EXPECT_FALSE(cell("对方IP").isEmpty());
        EXPECT_NE(cell("对方IP"), QStringLiteral("0"));
        // The pictures: rule on or off, block / pass / continue, direction.
        EXPECT_EQ(cell("动作"), Img16Meaning(i16Block + Number(t, r, "FilterAction")));
        // The stored number is an offset from the first picture of its group: Direction 0 expects
        // the meaning of i16Receive, 1 that of the picture after it. Reordering the pictures
        // breaks this.
        EXPECT_EQ(cell("方向"), Img16Meaning(i16Receive + Number(t, r, "Direction")));
        // The column of the on/off picture is titled with a single space, which is its key here.
        EXPECT_EQ(cell(" "), Img16Meaning(i16RuleOff + Number(t, r, "Use")));
        readLan |= cell("对方IP") == QStringLiteral("局域网");
        readAnyPort |= cell("对方端口") == QStringLiteral("任何端口");
    }
    EXPECT_TRUE(readLan);
    EXPECT_TRUE(readAnyPort);

    const QJsonArray buttons = read[QStringLiteral("buttons")].toArray();
    for (const char* hint : {"增加", "修改", "删除", "保存/应用", "上移", "下移"})
        EXPECT_TRUE(buttons.contains(QString::fromUtf8(hint))) << hint;
}

// Each rule's panel is named by its program, and its switch (a picture) by the
// position it stands in.
TEST(Accessibility, ApplicationRulePanelsNameTheirProgramAndTheSwitchPosition) {
    test::MainFormHost host;
    // One rule per action, so that each switch position is expected exactly once in the count at
    // the end.
    AddRule("/usr/bin/allowed", "允许的程序", store::aanPermit);
    AddRule("/usr/bin/asked", "询问的程序", store::aanAsk);
    AddRule("/usr/bin/denied", "禁止的程序", store::aanDeny);
    test::ServicesStandIn services(host.folder.dir);
    TfrmAppRulesList list(services, nullptr);
    list.resize(422, 346);
    list.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&list));
    ASSERT_EQ(list.PanelCount(), 3);

    const QJsonArray named = ReadThroughAtSpi()[QStringLiteral("named")].toArray();
    QStringList names;
    // Element 1 of an entry is the accessible name.
    for (const QJsonValue& node : named) names << node.toArray()[1].toString();
    for (const char* name : {"允许的程序", "询问的程序", "禁止的程序"})
        EXPECT_TRUE(names.contains(QString::fromUtf8(name))) << name << names.join(u'|').toStdString();
    // Counting, rather than looking for one match, also fails if two positions share the same
    // wording.
    for (int action : {store::aanPermit, store::aanAsk, store::aanDeny})
        EXPECT_EQ(names.count(AccessSwitchMeaning(action)), 1) << action;
}

}  // namespace
}  // namespace pavise
