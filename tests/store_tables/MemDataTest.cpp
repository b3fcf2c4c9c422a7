/*
 * Exercises TdxMemData, an in-memory table with a cursor, an edit state and events. Most tests
 * build a Fixture, whose Num value identifies a record while Key is the text that can be sorted or
 * searched. Field changes stay with the record being edited until Post stores them, so the tests
 * compare what the cursor shows with what StoredRecord and Order() report. Handlers can throw
 * EAbort to stop a post or a move, and the tests check what state is left behind.
 */
#include <gtest/gtest.h>

#include "platform/Gbk.h"
#include "store/MemData.h"
#include "store/RuleTables.h"

using namespace store;

namespace {

// A table of (key, name) where key is the sort field when sorted.
struct Fixture {
    TdxMemData t{"t"};
    explicit Fixture(bool sorted = false) {
        t.AddField("Key", ftString, 10);
        t.AddField("Num", ftInteger);
        // The sort field is chosen after the fields exist and before the table is opened.
        if (sorted) t.SetSortedField("Key");
        t.Open();
    }
    // Append opens a new record for editing, which the field setters require, and Post stores it.
    // In a sorted table the record then goes to its sorted place, not to the end.
    void Add(const std::string& key, int num) {
        t.Append();
        t.FieldByName("Key").SetAsString(key);
        t.FieldByName("Num").SetAsInteger(num);
        t.Post();
    }
    std::string Order() {
        std::string s;
        // Index 1 is Num, the second field added. A blank follows each number, so expected strings
        // end in one, as in "1 3 2 ".
        for (std::size_t i = 0; i < t.StoredRecordCount(); ++i) s += std::to_string(t.StoredRecord(i)[1].number) + " ";
        return s;
    }
};

TEST(MemData, InsertGoesInFrontOfCurrentAppendAtEndAndRecIdFollowsPosting) {
    Fixture f;
    f.Add("a", 1);
    f.Add("b", 2);
    f.t.First();
    f.t.Next();  // on 2
    f.t.Insert();
    // A record still being inserted has no position yet, so RecNo is 0.
    EXPECT_EQ(f.t.RecNo(), 0);
    f.t.FieldByName("Num").SetAsInteger(3);
    f.t.Post();
    EXPECT_EQ(f.Order(), "1 3 2 ");
    // The new record sits second, in front of the old record 2, but its RecId is 3 because it was
    // the third one posted.
    EXPECT_EQ(f.t.RecNo(), 2);
    EXPECT_EQ(f.t.RecId(), 3);
    EXPECT_EQ(f.t.FieldByName("Num").AsInteger(), 3);
}

TEST(MemData, EditOnEmptyTableInsertsAndCancelDropsTheNewRecord) {
    Fixture f;
    f.t.Edit();
    EXPECT_EQ(f.t.State(), TDataSetState::dsInsert);
    f.t.FieldByName("Num").SetAsInteger(5);
    f.t.Cancel();
    EXPECT_TRUE(f.t.IsEmpty());
    EXPECT_TRUE(f.t.FieldByName("Num").IsNull());
}

TEST(MemData, EditCancelRestoresAndValuesNeedEditState) {
    Fixture f;
    f.Add("a", 1);
    // After Post the table is no longer in an edit state, so setting a field throws until Edit is
    // called.
    EXPECT_THROW(f.t.FieldByName("Num").SetAsInteger(2), EDatabaseError);
    f.t.Edit();
    f.t.FieldByName("Num").SetAsInteger(2);
    EXPECT_TRUE(f.t.Modified());
    f.t.Cancel();
    EXPECT_EQ(f.t.FieldByName("Num").AsInteger(), 1);
}

TEST(MemData, SortedTableIsStableAndCursorFollowsThePostedRecord) {
    Fixture f(true);
    f.Add("b", 1);
    f.Add("a", 2);
    f.Add("b", 3);
    f.Add("a", 4);
    // Equal keys keep the order in which they were posted: the two "a" records 2 and 4 come first,
    // then the "b" records 1 and 3.
    EXPECT_EQ(f.Order(), "2 4 1 3 ");
    // Moving record 2 behind the "b" group.
    f.t.First();
    f.t.Edit();
    f.t.FieldByName("Key").SetAsString("c");
    f.t.Post();
    // Changing the key to "c" moves record 2 from first to last. The cursor goes with it, hence
    // RecNo 4 below.
    EXPECT_EQ(f.Order(), "4 1 3 2 ");
    EXPECT_EQ(f.t.FieldByName("Num").AsInteger(), 2);
    EXPECT_EQ(f.t.RecNo(), 4);
}

TEST(MemData, BeforePostAbortKeepsTheEditAndNothingIsStored) {
    Fixture f;
    f.Add("a", 1);
    int afterPosts = 0;
    f.t.BeforePost = [](TdxMemData& d) {
        if (d.FieldByName("Num").AsInteger() < 0) throw EAbort();
    };
    f.t.AfterPost = [&](TdxMemData&) { ++afterPosts; };
    f.t.Edit();
    f.t.FieldByName("Num").SetAsInteger(-1);
    EXPECT_THROW(f.t.Post(), EAbort);
    EXPECT_EQ(f.t.State(), TDataSetState::dsEdit);
    // The abort came before storing, so the table still holds 1 while the edit holds -1.
    EXPECT_EQ(f.t.StoredRecord(0)[1].number, 1);
    EXPECT_EQ(afterPosts, 0);
}

TEST(MemData, ScrollEventsSeeTheEditAndCanAbortTheMove) {
    Fixture f;
    f.Add("a", 1);
    f.Add("b", 2);
    f.t.First();
    std::vector<TDataSetState> seen;
    bool abort = true;
    f.t.BeforeScroll = [&](TdxMemData& d) {
        // The handler runs before the pending edit is posted, so it sees dsEdit.
        seen.push_back(d.State());
        if (abort) throw EAbort();
    };
    f.t.Edit();
    f.t.FieldByName("Num").SetAsInteger(7);
    EXPECT_THROW(f.t.Next(), EAbort);
    EXPECT_EQ(f.t.RecNo(), 1);
    EXPECT_EQ(f.t.State(), TDataSetState::dsEdit);
    // Without a handler decision a modified record is posted by the move.
    abort = false;
    f.t.Next();
    EXPECT_EQ(f.t.RecNo(), 2);
    EXPECT_EQ(f.Order(), "7 2 ");
    // Two calls to Next give exactly two entries: the post made by the second move does not raise
    // BeforeScroll again.
    EXPECT_EQ(seen, (std::vector<TDataSetState>{TDataSetState::dsEdit, TDataSetState::dsEdit}));
}

TEST(MemData, NavigationFlagsAndMoveBy) {
    Fixture f;
    for (int i = 1; i <= 3; ++i) f.Add("k", i);
    f.t.First();
    EXPECT_TRUE(f.t.Bof());
    f.t.Prior();
    EXPECT_TRUE(f.t.Bof());
    // Returns the steps really taken: from record 1 of 3, five were asked for and two were
    // possible.
    EXPECT_EQ(f.t.MoveBy(5), 2);
    EXPECT_TRUE(f.t.Eof());
    EXPECT_EQ(f.t.RecNo(), 3);
    f.t.Prior();
    EXPECT_FALSE(f.t.Eof());
    EXPECT_EQ(f.t.RecNo(), 2);
}

TEST(MemData, DeleteMovesToTheNextRecordAndFiresEvents) {
    Fixture f;
    for (int i = 1; i <= 3; ++i) f.Add("k", i);
    std::string events;
    f.t.BeforeScroll = [&](TdxMemData&) { events += "B"; };
    f.t.AfterDelete = [&](TdxMemData&) { events += "D"; };
    f.t.AfterScroll = [&](TdxMemData&) { events += "A"; };
    f.t.First();
    // Drops whatever First() raised, so only the events of Delete are compared.
    events.clear();
    f.t.Delete();
    EXPECT_EQ(events, "BDA");
    EXPECT_EQ(f.t.FieldByName("Num").AsInteger(), 2);
    f.t.Last();
    f.t.Delete();
    // Record 3 was the last, so with nothing after it the cursor falls back to record 2.
    EXPECT_EQ(f.t.FieldByName("Num").AsInteger(), 2);
    f.t.Delete();
    EXPECT_TRUE(f.t.IsEmpty());
    EXPECT_THROW(f.t.Delete(), EDatabaseError);
}

TEST(MemData, LocateIgnoresCaseOnlyWhenAskedAndLeavesCursorWhenNotFound) {
    Fixture f;
    f.Add("/usr/Bin/A", 1);
    f.Add("/usr/bin/b", 2);
    f.t.Last();
    EXPECT_FALSE(f.t.Locate("Key", "/USR/BIN/A"));
    EXPECT_EQ(f.t.RecNo(), 2);
    // The field is named "key" here but was defined as "Key": field names match regardless of
    // case, even though values do so only with the option.
    EXPECT_TRUE(f.t.Locate("key", "/USR/BIN/A", loCaseInsensitive));
    EXPECT_EQ(f.t.FieldByName("Num").AsInteger(), 1);
    EXPECT_FALSE(f.t.Locate("Key", "/usr/bin", loCaseInsensitive));  // whole value must match
    EXPECT_TRUE(f.t.Locate("Key", "/usr/bin", loCaseInsensitive | loPartialKey));
    EXPECT_TRUE(f.t.Locate("Num", "2"));
}

TEST(MemData, BookmarkSurvivesResortingAndDiesWithItsRecord) {
    Fixture f(true);
    f.Add("b", 1);
    f.Add("c", 2);
    f.t.First();
    const TBookmark mark = f.t.GetBookmark();
    f.Add("a", 3);  // sorts in front of the bookmarked record
    f.t.GotoBookmark(mark);
    // The bookmark follows the record, not its position: the order is now 3, 1, 2, and it still
    // leads to record 1.
    EXPECT_EQ(f.t.FieldByName("Num").AsInteger(), 1);
    f.t.Delete();
    EXPECT_FALSE(f.t.BookmarkValid(mark));
    EXPECT_THROW(f.t.GotoBookmark(mark), EDatabaseError);
}

TEST(MemData, FieldValuesAreCheckedAndTextIsCutInGbkBytes) {
    TdxMemData t;
    DefineAppRuleFields(t);
    t.Open();
    t.Append();
    const std::string thirty = [] {
        std::string s;
        for (int i = 0; i < 30; ++i) s += "翠";
        return s;
    }();
    TField& desc = t.FieldByName("cAppDesc");
    desc.SetAsString(thirty);
    // The character takes two bytes in GBK, so thirty make 60 bytes, cut to the field's 50.
    EXPECT_EQ(platform::Utf8ToGbk(desc.AsString()).size(), 50u);  // 25 characters
    desc.SetAsString("a" + thirty);
    // One byte for "a" plus 24 characters makes 49; another would end at byte 51, so it is dropped
    // whole.
    EXPECT_EQ(platform::Utf8ToGbk(desc.AsString()).size(), 49u);  // never half a character

    // Covers both edges of the port and 32-bit ranges, blanks around a number, trailing letters
    // and the boolean words. value is not used when ok is false.
    struct Case {
        const char* field;
        const char* text;
        bool ok;
        std::int32_t value;
    } cases[] = {
        {"nTCPConnectPortStart", "65535", true, 65535},
        {"nTCPConnectPortStart", "65536", false, 0},
        {"nTCPConnectPortStart", "-1", false, 0},
        {"nLength", "-2147483648", true, INT32_MIN},
        {"nLength", "2147483648", false, 0},
        {"nLength", " 12 ", true, 12},
        {"nLength", "12a", false, 0},
        {"bTCPListen", "True", true, 1},
        {"bTCPListen", "0", true, 0},
        {"bTCPListen", "maybe", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.field) + "=" + c.text);
        TField& f = t.FieldByName(c.field);
        // Several cases share a field. Clearing it first means the IsNull check after a refusal
        // shows that nothing was stored, not even a leftover from the case before.
        f.Clear();
        if (!c.ok) {
            EXPECT_THROW(f.SetAsString(c.text), EDatabaseError);
            EXPECT_TRUE(f.IsNull());
            continue;
        }
        f.SetAsString(c.text);
        EXPECT_EQ(f.AsInteger(), c.value);
    }
    // Empty text in this field counts as no value, so it reads back as null.
    t.FieldByName("mTCPConnectPortList").SetAsString("");
    EXPECT_TRUE(t.FieldByName("mTCPConnectPortList").IsNull());
}

TEST(MemData, DataLinksAreQuietWhileControlsAreDisabled) {
    Fixture f;
    int changes = 0;
    const int id = f.t.AddDataLink([&](TDataEvent) { ++changes; });
    // The append, post and move below would each be a reason to notify; while disabled they are
    // held back, and EnableControls sends a single notice for all of them.
    f.t.DisableControls();
    f.Add("a", 1);
    f.t.First();
    EXPECT_EQ(changes, 0);
    f.t.EnableControls();
    EXPECT_EQ(changes, 1);
    f.t.RemoveDataLink(id);
    // With the link removed, this add must leave the count at 1.
    f.Add("b", 2);
    EXPECT_EQ(changes, 1);
}

}  // namespace
