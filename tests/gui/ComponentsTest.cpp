// The window components every form is built from: data-aware bindings over
// the in-memory data sets and the grouped glyph buttons.
#include <gtest/gtest.h>
#include <QCheckBox>
#include <QLineEdit>
#include <QSpinBox>

#include "GuiTestSupport.h"
#include "ui/Buttons.h"
#include "ui/DataAware.h"

namespace pavise {
namespace {

// Each test starts from the same table: three typed fields and two posted records, with the cursor
// on web/80/true and mail/25/false behind it. The tests count on these values and on that order.
class DataAware : public testing::Test {
protected:
    void SetUp() override {
        data.AddField("Name", store::ftString, 20);
        data.AddField("Port", store::ftInteger);
        data.AddField("Use", store::ftBoolean);
        data.Open();
        Add("web", 80, true);
        Add("mail", 25, false);
        // Adding records moves the cursor, so it is put back on "web", the record the tests expect
        // to see first.
        data.First();
    }
    void Add(const char* name, int port, bool use) {
        data.Append();
        data.FieldByName("Name").SetAsString(name);
        data.FieldByName("Port").SetAsInteger(port);
        data.FieldByName("Use").SetAsBoolean(use);
        data.Post();
    }
    store::TField& Field(const char* name) { return data.FieldByName(name); }

    store::TdxMemData data{"tblTest"};
};

TEST_F(DataAware, ModelShowsTheStoredRecordsAndFollowsTheCursor) {
    TMemDataModel model(data);
    EXPECT_EQ(model.rowCount(), 2);
    EXPECT_EQ(model.columnCount(), 3);
    EXPECT_EQ(model.data(model.index(1, 0)).toString(), QStringLiteral("mail"));
    EXPECT_EQ(model.data(model.index(0, 1)).toInt(), 80);
    EXPECT_EQ(model.data(model.index(0, 2)).toString(), QStringLiteral("True"));
    EXPECT_EQ(model.headerData(1, Qt::Horizontal).toString(), QStringLiteral("Port"));
    // The field lookup ignores case: "use" finds the field defined as "Use", the third column,
    // index 2.
    EXPECT_EQ(model.FieldColumn("use"), 2);

    std::vector<int> rows;
    QObject::connect(&model, &TMemDataModel::CurrentRowChanged, [&](int row) { rows.push_back(row); });
    // Rows count from 0 and RecNo from 1, so row 1 is record 2. The move made through the model
    // and the later First() on the data set must each signal exactly once, which gives {1, 0}.
    model.SetCurrentRow(1);
    EXPECT_EQ(data.RecNo(), 2);
    data.First();
    EXPECT_EQ(rows, (std::vector<int>{1, 0}));

    // The same model object has to follow the data set: an append takes it from 2 rows to 3, a
    // delete back to 2.
    Add("dns", 53, true);
    EXPECT_EQ(model.rowCount(), 3);
    data.Last();
    data.Delete();
    EXPECT_EQ(model.rowCount(), 2);
}

TEST_F(DataAware, EditorsWriteOnSubmitAndRevertCancels) {
    QWidget form;
    auto* name = new QLineEdit(&form);
    auto* port = new QSpinBox(&form);
    // A spin box ends at 99 by default, which would clamp the 587 set further down.
    port->setRange(0, 65535);
    auto* use = new QCheckBox(&form);
    TDataBinder binder(data);
    binder.Bind(name, "Name");
    binder.Bind(port, "Port");
    binder.Bind(use, "Use");
    EXPECT_EQ(name->text(), QStringLiteral("web"));
    EXPECT_EQ(port->value(), 80);
    EXPECT_TRUE(use->isChecked());
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));

    // Typing puts the record into edit; the text is written on submit.
    QTest::keyClicks(name, "2");
    EXPECT_EQ(data.State(), store::TDataSetState::dsEdit);
    // The editor already shows "web2" here, while the field keeps "web" until the submit.
    EXPECT_EQ(Field("Name").AsString(), "web");
    // Unlike typed text, a click on the check box reaches the field at once, before any submit.
    QTest::mouseClick(use, Qt::LeftButton);
    EXPECT_FALSE(Field("Use").AsBoolean());
    binder.Submit();
    EXPECT_EQ(data.State(), store::TDataSetState::dsBrowse);
    EXPECT_EQ(Field("Name").AsString(), "web2");
    EXPECT_FALSE(Field("Use").AsBoolean());

    // Revert cancels and shows the stored record again.
    QTest::keyClicks(name, "xx");
    // The "xx" exists only in the editor, so cancelling the edit is enough to bring "web2" back.
    binder.Revert();
    EXPECT_EQ(data.State(), store::TDataSetState::dsBrowse);
    EXPECT_EQ(name->text(), QStringLiteral("web2"));

    // Moving the cursor shows the other record; a field set by code shows at once.
    data.Next();
    EXPECT_EQ(name->text(), QStringLiteral("mail"));
    data.Edit();
    Field("Port").SetAsInteger(587);
    EXPECT_EQ(port->value(), 587);

    // A refused post goes to the caller and leaves the record in edit.
    data.BeforePost = [](store::TdxMemData&) { throw store::EAbort(); };
    // The exception from BeforePost must pass through Submit unswallowed, and the pending edit
    // must survive it, so that the caller can correct or revert.
    EXPECT_THROW(binder.Submit(), store::EAbort);
    EXPECT_EQ(data.State(), store::TDataSetState::dsEdit);
    data.BeforePost = nullptr;
    binder.Revert();
    // 587 was never posted, so the revert goes back to the stored 25.
    EXPECT_EQ(port->value(), 25);
}

TEST(SpeedButton, GroupKeepsOneButtonDownAndMayBeAllUp) {
    QWidget panel;
    auto* a = new TepSpeedButton(&panel);
    auto* b = new TepSpeedButton(&panel);
    for (auto* button : {a, b}) {
        // Sharing one group index is what makes the two buttons release each other.
        button->SetGroupIndex(5);
        button->resize(27, 22);
    }
    // The buttons are 27 wide, so a shift of 40 keeps them apart and each click lands on the
    // intended one.
    b->move(40, 0);
    panel.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
    QTest::mouseClick(a, Qt::LeftButton);
    EXPECT_TRUE(a->Down());
    QTest::mouseClick(b, Qt::LeftButton);
    EXPECT_FALSE(a->Down());
    EXPECT_TRUE(b->Down());
    QTest::mouseClick(b, Qt::LeftButton);
    EXPECT_TRUE(b->Down()) << "a group that may not be all up keeps its button down";
    b->AllowAllUp = true;
    QTest::mouseClick(b, Qt::LeftButton);
    EXPECT_FALSE(b->Down());
}

}  // namespace
}  // namespace pavise
