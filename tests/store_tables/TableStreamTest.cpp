/*
 * Checks how rule tables are written to and read back from a binary stream, how the IP table's
 * sort key is built, and how the tab-separated protocol list is loaded. A stream is an optional
 * "Ver" header, a descriptor count, the descriptors, and then records until the bytes run out.
 * Round trips fill a table through SetFields, write it and read it into a second table, while
 * damaged or foreign input is put together by hand with StreamBuilder. Sizes such as 382, 414 and
 * 107 follow from the field definitions, so changing a definition changes them too.
 */
#include <gtest/gtest.h>

#include "StreamBuilder.h"
#include "platform/Gbk.h"
#include "store/ProtocolFile.h"
#include "store/RuleTables.h"
#include "store/TableStream.h"

using namespace store;
using testing_store::StreamBuilder;

namespace {

std::string Repeat(const std::string& s, int n) {
    std::string r;
    for (int i = 0; i < n; ++i) r += s;
    return r;
}

// The fields are defined but the table is still closed: a test opens it itself or leaves that to
// ReadTableStream.
struct AppTable {
    TdxMemData t{"app"};
    AppTable() { DefineAppRuleFields(t); }
};

// Unlike AppTable this one hooks BeforePost, so a Post fills OrderID from EtherType, ProtocolOnIP
// and Priority.
struct IPTable {
    TdxMemData t{"ip"};
    IPTable() {
        DefineIPRuleFields(t);
        t.BeforePost = SetOrderID;
    }
};

// Adds one record to a table that is already open. Values go in as text whatever the field type,
// and fields not named stay empty unless BeforePost fills them. The pointers are used during the
// call only, so c_str() of a temporary in the argument list lives long enough.
void SetFields(TdxMemData& t, std::initializer_list<std::pair<const char*, const char*>> values) {
    t.Append();
    for (const auto& [name, value] : values) t.FieldByName(name).SetAsString(value);
    t.Post();
}

TEST(TableStream, EmptyTablesWriteOnlyTheHeaderAndDescriptors) {
    AppTable app;
    IPTable ip;
    app.t.Open();
    ip.t.Open();
    const std::string appStream = WriteTableStream(app.t);
    const std::string ipStream = WriteTableStream(ip.t);
    // The header takes 11 bytes and the count 4. A descriptor takes 8 bytes (size 4, type 2, name
    // length 2) plus its name with a closing zero. For the 23 IP fields that is 15 + 184 = 199,
    // which leaves 215 bytes of names in the 414.
    EXPECT_EQ(appStream.size(), 382u);
    EXPECT_EQ(ipStream.size(), 414u);
    EXPECT_EQ(ipStream.substr(0, 11), std::string("Ver333333\xFB\x3F", 11));
    EXPECT_EQ(ipStream.substr(11, 4), std::string("\x17\0\0\0", 4));  // 23 descriptors
    // First descriptor: Name, String(50).
    EXPECT_EQ(ipStream.substr(15, 13), std::string("\x33\0\0\0\x01\0\x05\0Name\0", 13));

    // Reading opens the table even when the stream holds no record.
    ReadTableStream(ip.t, ipStream);
    EXPECT_TRUE(ip.t.Active());
    EXPECT_TRUE(ip.t.IsEmpty());
    TdxMemData closed;
    DefineAppRuleFields(closed);
    EXPECT_EQ(WriteTableStream(closed), "");
}

TEST(TableStream, RecordSizesFollowTheFieldArithmetic) {
    IPTable ip;
    ip.t.Open();
    // 107 bytes are the same for any IP record: fixed-size values with their presence bytes, and
    // the length in front of each text. The empty Priority counts as 0 in the key, which gives the
    // four zeros at its end.
    SetFields(ip.t, {{"Name", "abc"}, {"RemoteIP", "10.0.0.1"}, {"EtherType", "2048"}, {"ProtocolOnIP", "6"}});
    // Texts: Name 3, OrderID 12 ("0800-06-0000"), RemoteIP 8.
    EXPECT_EQ(WriteTableStream(ip.t).size(), 414u + 107 + 3 + 12 + 8);

    AppTable app;
    app.t.Open();
    SetFields(app.t, {{"cAppModuleName", "/usr/bin/x"}, {"cDesc", "12345"}, {"cAppDesc", "翠垣"}});
    // The last 4 are two Chinese characters at two GBK bytes each.
    EXPECT_EQ(WriteTableStream(app.t).size(), 382u + 68 + 10 + 5 + 4);
}

TEST(TableStream, ValuesRoundTripIncludingEmptyNumbersChineseAndPadding) {
    AppTable app;
    app.t.Open();
    const std::string desc = Repeat("防火墙", 10);  // 30 characters, 60 GBK bytes
    SetFields(app.t, {{"cAppName", "Browser"},
                      {"cAppModuleName", "/usr/bin/browser"},
                      {"cAppDesc", desc.c_str()},
                      {"bTCPConnect", "True"},
                      {"nTCPConnectPortType", "2"},
                      {"mTCPConnectPortList", "80\r\n443"},
                      {"cDesc", "多行\r\n说明"},
                      {"nActionWhenAccessNet", "0"}});
    SetFields(app.t, {{"cAppModuleName", "/usr/bin/second"}, {"nActionWhenAccessNet", "2"}});
    std::string stream = WriteTableStream(app.t);
    // 15 bytes are fewer than the 68 that even an app record without text takes, so the padding
    // counts as a cut-off record and is dropped.
    stream.append(15, '\0');  // the cipher's padding

    AppTable back;
    ReadTableStream(back.t, stream);
    ASSERT_EQ(back.t.RecordCount(), 2);
    EXPECT_EQ(back.t.RecNo(), 1);
    // 8 * 3 + 1 = 25 characters, or 50 GBK bytes; the cut falls between characters, not inside
    // one.
    EXPECT_EQ(back.t.FieldByName("cAppDesc").AsString(), Repeat("防火墙", 8) + "防");  // 25 characters
    EXPECT_EQ(back.t.FieldByName("mTCPConnectPortList").AsString(), "80\r\n443");
    EXPECT_EQ(back.t.FieldByName("cDesc").AsString(), "多行\r\n说明");
    EXPECT_TRUE(back.t.FieldByName("bTCPConnect").AsBoolean());
    EXPECT_FALSE(back.t.FieldByName("bTCPListen").IsNull() && false);
    EXPECT_TRUE(back.t.FieldByName("bTCPListen").IsNull());
    EXPECT_FALSE(back.t.FieldByName("nActionWhenAccessNet").IsNull());  // 0, not empty
    EXPECT_TRUE(back.t.FieldByName("nLength").IsNull());
    back.t.Next();
    EXPECT_EQ(back.t.RecId(), 2);
    EXPECT_EQ(back.t.FieldByName("nActionWhenAccessNet").AsInteger(), 2);
    // Comparing the bytes also covers the fields not looked at one by one.
    EXPECT_EQ(WriteTableStream(back.t), WriteTableStream(app.t));
}

// A stream of three descriptors around the app table's fields.
StreamBuilder AppHeader(std::string_view nameOfFirst, std::int16_t extraType, std::int32_t extraSize) {
    // 41 is a text of 40 characters plus the closing zero. The unknown field stands between the
    // known ones, so skipping it by a wrong length would spoil the nActionWhenAccessNet behind it.
    StreamBuilder b;
    b.Ver()
        .Count(3)
        .Desc(41, ftString, nameOfFirst)
        .Desc(extraSize, extraType, "Unknown")
        .Desc(2, ftWord, "nActionWhenAccessNet");
    return b;
}

TEST(TableStream, NamesMatchIgnoringCaseAndUnknownDescriptorsOfAnyKindAreSkipped) {
    // Texts, memos and blobs carry their own length in the value, while the other kinds take a
    // presence byte and the size from the descriptor. The cases cover both ways of skipping.
    struct Case {
        std::int16_t type;
        std::int32_t size;
        std::string value;  // encoded value of the unknown field
    } cases[] = {
        {ftString, 31, StreamBuilder().Str("skip me").Bytes()}, {ftMemo, 0, StreamBuilder().Memo("skip\0me").Bytes()},
        {13, 0, StreamBuilder().Memo("blob").Bytes()},          {ftInteger, 4, StreamBuilder().Fixed(-5, 4).Bytes()},
        {11, 8, StreamBuilder().Fixed(1, 8).Bytes()},  // a date-time: fixed size
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        StreamBuilder b = AppHeader("CAPPNAME", c.type, c.size);
        // Two records, so that a misstep in the first also shows in the second.
        b.Str("first").Raw(c.value).Fixed(2, 2).Str("second").Raw(c.value).Fixed(1, 2);
        AppTable app;
        ReadTableStream(app.t, b.Bytes());
        ASSERT_EQ(app.t.RecordCount(), 2);
        EXPECT_EQ(app.t.FieldByName("cAppName").AsString(), "first");
        EXPECT_EQ(app.t.FieldByName("nActionWhenAccessNet").AsInteger(), 2);
        EXPECT_TRUE(app.t.FieldByName("cDesc").IsNull());  // no descriptor: empty
        app.t.Last();
        EXPECT_EQ(app.t.FieldByName("cAppName").AsString(), "second");
        EXPECT_EQ(app.t.FieldByName("nActionWhenAccessNet").AsInteger(), 1);
    }
}

TEST(TableStream, OverlongTextIsCutAndLaterValuesStayInStep) {
    // 30 characters are 60 GBK bytes, which the descriptor's 61 allows but the table's field does
    // not. The reader has to consume all 60 and store 50, or the next value would start inside the
    // text.
    const std::string gbk = platform::Utf8ToGbk(Repeat("翠", 30));
    StreamBuilder b;
    b.Ver().Count(2).Desc(61, ftString, "cAppDesc").Desc(2, ftWord, "nActionWhenAccessNet");
    b.Str(gbk).Fixed(2, 2).Str("x").Fixed(1, 2);
    AppTable app;
    ReadTableStream(app.t, b.Bytes());
    ASSERT_EQ(app.t.RecordCount(), 2);
    EXPECT_EQ(app.t.FieldByName("cAppDesc").AsString(), Repeat("翠", 25));
    EXPECT_EQ(app.t.FieldByName("nActionWhenAccessNet").AsInteger(), 2);
}

TEST(TableStream, PresenceBytesAndTheFormWithoutVersion) {
    // With "Ver": presence 0 leaves the field empty even with bytes behind it.
    StreamBuilder withVer;
    // Each record is 5 bytes, a presence byte and four of value; the 7 is consumed although it is
    // not stored.
    withVer.Ver().Count(1).Desc(4, ftInteger, "nLength").Fixed(7, 4, false).Fixed(8, 4);
    AppTable a;
    ReadTableStream(a.t, withVer.Bytes());
    ASSERT_EQ(a.t.RecordCount(), 2);
    EXPECT_TRUE(a.t.FieldByName("nLength").IsNull());
    a.t.Next();
    EXPECT_EQ(a.t.FieldByName("nLength").AsInteger(), 8);

    // Without "Ver": no presence bytes, every value present.
    StreamBuilder legacy;
    // The stream starts directly with the count. Texts look the same in both forms, because only
    // fixed-size values have presence bytes.
    legacy.Count(2).Desc(4, ftInteger, "nLength").Desc(41, ftString, "cAppName");
    legacy.Int(-3, 4).Str("old").Int(0, 4).Str("");
    AppTable l;
    ReadTableStream(l.t, legacy.Bytes());
    ASSERT_EQ(l.t.RecordCount(), 2);
    EXPECT_EQ(l.t.FieldByName("nLength").AsInteger(), -3);
    EXPECT_EQ(l.t.FieldByName("cAppName").AsString(), "old");
    l.t.Next();
    // A stored 0 counts as a value here, since this form cannot express an empty number.
    EXPECT_FALSE(l.t.FieldByName("nLength").IsNull());
}

TEST(TableStream, CutOffRecordsAndDescriptorsEndTheReadWithoutError) {
    IPTable ip;
    ip.t.Open();
    SetFields(ip.t, {{"Name", "one"}, {"Priority", "1"}});
    SetFields(ip.t, {{"Name", "two"}, {"Priority", "2"}});
    const std::string full = WriteTableStream(ip.t);
    // Both records take 122 bytes: the names have 3 letters and OrderID is 4 + 1 + 2 + 1 + 4 = 12
    // characters.
    const std::size_t oneRecord = 107 + 3 + 12;
    // The lengths cut at each stage: inside the second record, right behind the first, inside the
    // first, behind the descriptors, among them (200), inside the count (13) and inside "Ver" (2).
    // One missing byte drops its whole record.
    struct Case {
        std::size_t length;
        int records;
    } cases[] = {{full.size(), 2},
                 {full.size() - 1, 1},
                 {414 + oneRecord, 1},
                 {414 + oneRecord - 1, 0},
                 {414, 0},
                 {200, 0},
                 {13, 0},
                 {2, 0},
                 {0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        IPTable back;
        EXPECT_NO_THROW(ReadTableStream(back.t, std::string_view(full).substr(0, c.length)));
        EXPECT_EQ(back.t.RecordCount(), c.records);
        EXPECT_TRUE(back.t.Active());
    }
}

TEST(TableStream, DamagedLengthsStopWithTheDataIsIncorrectAndKeepWhatWasRead) {
    auto header = [] {
        StreamBuilder b;
        b.Ver().Count(1).Desc(41, ftString, "cAppName");
        return b;
    };
    // Unlike a cut-off stream, a length that cannot be right is an error. The overlong name has
    // 300 bytes behind it, so it is the limit of 255 that stops it and not the end of the data.
    // Records of no bytes would never use up the "x", so the read could not end.
    struct Case {
        const char* what;
        std::string stream;
        int records;
    } cases[] = {
        {"name length above 255",
         StreamBuilder().Ver().Count(1).Int(41, 4).Int(1, 2).Int(256, 2).Raw(std::string(300, 'a')).Bytes(), 0},
        {"negative name length", StreamBuilder().Ver().Count(1).Int(41, 4).Int(1, 2).Int(-1, 2).Bytes(), 0},
        {"negative descriptor count", StreamBuilder().Ver().Count(-1).Bytes(), 0},
        {"negative data size", StreamBuilder().Ver().Count(1).Desc(-4, ftInteger, "nLength").Fixed(1, 4).Bytes(), 0},
        {"negative value length", header().Str("kept").Int(-2, 4).Raw("xx").Bytes(), 1},
        {"text that is not GBK", header().Str("kept").Str("\x81\x20").Bytes(), 1},
        {"records of no bytes", StreamBuilder().Count(1).Desc(0, ftInteger, "nLength").Raw("x").Bytes(), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AppTable app;
        try {
            ReadTableStream(app.t, c.stream);
            ADD_FAILURE() << "no error";
        } catch (const TableStreamError& e) {
            EXPECT_STREQ(e.what(), "The data is incorrect");
        }
        // Records completed before the damage stay; the one being read is dropped.
        EXPECT_EQ(app.t.RecordCount(), c.records);
    }
}

TEST(TableStream, HugeCountsAndLengthsAreBoundedByTheStream) {
    StreamBuilder b;
    // After the one real descriptor 5 bytes remain, too few for a second one, so the read ends
    // quietly. The count must not be used to reserve memory.
    b.Ver().Count(0x7FFFFFFF).Desc(0x7FFFFFF0, ftInteger, "nLength");
    b.Fixed(1, 4);
    AppTable app;
    ReadTableStream(app.t, b.Bytes());
    EXPECT_EQ(app.t.RecordCount(), 0);

    StreamBuilder s;
    // A length beyond the end counts as cut off, whereas a negative one is an error.
    s.Ver().Count(1).Desc(41, ftString, "cAppName").Int(0x7FFFFFFF, 4).Raw("short");
    ReadTableStream(app.t, s.Bytes());
    EXPECT_EQ(app.t.RecordCount(), 0);
}

TEST(TableStream, NoMatchingDescriptorLeavesTheTableEmpty) {
    StreamBuilder b;
    // The bytes would make two records, but with no known field in them none is added.
    b.Ver().Count(1).Desc(4, ftInteger, "Other").Fixed(1, 4).Fixed(2, 4);
    AppTable app;
    ReadTableStream(app.t, b.Bytes());
    EXPECT_TRUE(app.t.IsEmpty());
}

TEST(TableStream, FieldsOfAStreamDefineADumpTable) {
    IPTable ip;
    ip.t.Open();
    const auto stored = ReadTableStreamFields(WriteTableStream(ip.t));
    ASSERT_EQ(stored.size(), 23u);
    EXPECT_EQ(stored[2].name, "OrderID");
    // A String(20) field: the data size counts the closing zero, and DefineFieldsFromStream takes
    // it off again.
    EXPECT_EQ(stored[2].dataSize, 21);
    TdxMemData dump;
    DefineFieldsFromStream(dump, stored);
    EXPECT_EQ(dump.FieldByName("RemoteIP").Size(), 15);
    EXPECT_EQ(dump.FieldByName("Use").DataType(), ftSmallint);
    TdxMemData bad;
    // Type 11 can be skipped when reading into a known table, but no field can be defined from it.
    EXPECT_THROW(DefineFieldsFromStream(bad, {{8, 11, "When"}}), TableStreamError);
}

TEST(OrderID, HexGroupsGrowAndNegativeValuesUseTwosComplement) {
    struct Case {
        // The groups have at least 4, 2 and 4 hex digits and grow when needed: 65536 gives 10000.
        // With -1 in all three the key would be 26 characters long, and the field keeps the first
        // 20.
        std::int32_t ether, protocol, priority;
        const char* id;
    } cases[] = {
        {2048, 6, 3, "0800-06-0003"},      {2048, 17, 255, "0800-11-00FF"},      {2048, 17, 65536, "0800-11-10000"},
        {2048, 1, -1, "0800-01-FFFFFFFF"}, {-1, -1, -1, "FFFFFFFF-FFFFFFFF-FF"},
    };
    for (const Case& c : cases) {
        IPTable ip;
        ip.t.Open();
        SetFields(ip.t, {{"EtherType", std::to_string(c.ether).c_str()},
                         {"ProtocolOnIP", std::to_string(c.protocol).c_str()},
                         {"Priority", std::to_string(c.priority).c_str()}});
        EXPECT_EQ(ip.t.FieldByName("OrderID").AsString(), c.id);
    }
}

TEST(OrderID, RulesSortByKeyAndEqualKeysKeepTheirOrder) {
    IPTable ip;
    ip.t.Open();
    // The keys are 0800-11-0001 for udp, 0800-06-0002 for both tcp-b and tcp-a, and 0800-06-0001
    // for tcp-first. The equal pair stays in the order it was added, not in the order of its
    // names.
    SetFields(ip.t, {{"Name", "udp"}, {"EtherType", "2048"}, {"ProtocolOnIP", "17"}, {"Priority", "1"}});
    SetFields(ip.t, {{"Name", "tcp-b"}, {"EtherType", "2048"}, {"ProtocolOnIP", "6"}, {"Priority", "2"}});
    SetFields(ip.t, {{"Name", "tcp-a"}, {"EtherType", "2048"}, {"ProtocolOnIP", "6"}, {"Priority", "2"}});
    SetFields(ip.t, {{"Name", "tcp-first"}, {"EtherType", "2048"}, {"ProtocolOnIP", "6"}, {"Priority", "1"}});
    std::string names;
    for (ip.t.First(); !ip.t.Eof(); ip.t.Next()) names += ip.t.FieldByName("Name").AsString() + " ";
    EXPECT_EQ(names, "tcp-first tcp-b tcp-a udp ");
    // Reloading keeps the order of equal keys (stream order gives RecId order).
    IPTable back;
    ReadTableStream(back.t, WriteTableStream(ip.t));
    // Last is udp, so the record before it is the later of the equal pair.
    back.t.Last();
    back.t.Prior();
    EXPECT_EQ(back.t.FieldByName("Name").AsString(), "tcp-a");
}

TEST(ProtocolText, ColumnsFollowTheHeaderAndLinesEndAnyWay) {
    // The header decides which column a value goes to; "bogus" has no field and "extra" has no
    // column, so both are ignored. The lone \r ends its line, and the \r\n behind it makes an
    // empty record.
    const std::string text = platform::Utf8ToGbk(
        "nType\tcProtocol\tbogus\tcName\r\n"
        "1\t6-80-0\tx\tHTTP\n"
        "\t6-21-0\t\t文件传输\r"
        "\r\n"
        "2\t6-8080-0\tx\tHTTP-ALT\textra\r\n");
    TdxMemData t;
    DefineProtocolFields(t);
    // A zero byte ends the text, so the line behind it adds no fifth record. The length 20 is
    // given because the literal starts with that zero.
    ReadProtocolText(t, text + std::string("\0ignored\tafter\tzero\n", 20));
    ASSERT_EQ(t.RecordCount(), 4);
    EXPECT_TRUE(t.FieldByName("cProtocol").IsNull());  // the empty line, sorted first
    t.Next();
    EXPECT_EQ(t.FieldByName("cProtocol").AsString(), "6-21-0");
    EXPECT_EQ(t.FieldByName("cName").AsString(), "文件传输");
    EXPECT_TRUE(t.FieldByName("nType").IsNull());
    ASSERT_TRUE(t.Locate("cProtocol", "6-8080-0", loCaseInsensitive));
    EXPECT_EQ(t.FieldByName("cName").AsString(), "HTTP-ALT");
    EXPECT_EQ(t.FieldByName("nType").AsInteger(), 2);
}

TEST(ProtocolText, NoLinesLeaveTheTableAndBadValuesStopKeepingEarlierRecords) {
    TdxMemData t;
    DefineProtocolFields(t);
    // Without a header line there is nothing to load, and the table is not even opened.
    ReadProtocolText(t, "");
    EXPECT_FALSE(t.Active());
    ReadProtocolText(t, std::string("\0cProtocol\n", 11));
    EXPECT_FALSE(t.Active());

    EXPECT_THROW(ReadProtocolText(t, "cProtocol\tnType\n6-80-0\t1\n6-81-0\tabc\n6-82-0\t2\n"), EDatabaseError);
    EXPECT_EQ(t.RecordCount(), 1);
    // The record with "abc" was cancelled, so the table is not left in the middle of an insert.
    EXPECT_EQ(t.State(), TDataSetState::dsBrowse);
    EXPECT_THROW(ReadProtocolText(t, "cProtocol\tnType\n6-80-0\t99999\n"), EDatabaseError);
    EXPECT_THROW(ReadProtocolText(t, "cProtocol\n6-80-0\n\x81\n"), platform::EncodingError);
    // A count of 2 would mean that records of an earlier read had piled up.
    EXPECT_EQ(t.RecordCount(), 1);
}

}  // namespace
