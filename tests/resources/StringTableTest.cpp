/*
 * Checks the program's texts from their source file to the finished message. ParseStringSource is
 * tried on small inputs, good and malformed, and then on the real strings.txt, whose entries must
 * equal what LoadStr returns for the same numbers. FormatStr is tested with its own formats, and
 * LoadFmtStr joins both halves by filling in a text looked up by number.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "platform/Gbk.h"
#include "resources/StringTable.h"
#include "resources/StringTableSource.h"

namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Texts are compared whole, so the blanks and line breaks at their ends count, and placeholders
// such as %2.2X must come back unfilled.
TEST(StringTable, LoadsExactTexts) {
    const struct {
        int id;
        const char* text;
    } cases[] = {
        {10001, "翠垣防火墙个人版"},
        {10004, "( 无 )"},
        {50002,
         " 驱动程序版本不对！\r\n 当前版本：%2.2X , 要求版本 %2.2X \r\n "
         "请重新启动一次机器，或反安装旧的程序后重新安装。"},
        {32001,
         "\r\n    安全级别：低 \r\n  \r\n      所有应用程序初次访问网络时都将询问，\r\n  "
         "已经被认可的程序则按照设置的相应规则运作。\r\n  \r\n      计算机完全信任局域网, 允许局域网内\r\n  "
         "部的机器访问自己提供的各种服务,(如文件、\r\n  打印机共享服务),但禁止互联网上的机器访\r\n  问这些服务。\r\n"},
        {33000, " 接收到 %s 的 %s 数据包，"},
        {33002, "           本机端口: %s ，\r\n           对方端口: %s ，\r\n           TCP标志: %s "},
        {40001, "关闭翠垣防火墙将会失去保护功能，是否确定？ "},
        {60010, "任何端口"},
    };
    for (const auto& c : cases) EXPECT_EQ(LoadStr(c.id), c.text) << c.id;
}

TEST(StringTable, UnknownNumberGivesEmptyText) {
    // The numbers cover zero, a negative, gaps close to used numbers and values far beyond them.
    for (int id : {0, -1, 1, 33004, 33019, 99999, 1 << 30}) EXPECT_EQ(LoadStr(id), "") << id;
}

// The source file is what translators and reviewers edit: each number once,
// every text embedded byte for byte, and every text writable into the GBK files
// (saved logs, rule files) the program produces.
TEST(StringTable, SourceFileIsEmbeddedFaithfully) {
    const auto entries = resources::ParseStringSource(ReadFile(PAVISE_RESOURCES_DIR "/strings.txt"));
    // Without this check an unreadable source file would leave the loop nothing to do, and the
    // test would pass.
    ASSERT_FALSE(entries.empty());
    std::set<int> ids;
    for (const auto& e : entries) {
        EXPECT_TRUE(ids.insert(e.id).second) << e.id;
        EXPECT_EQ(LoadStr(e.id), e.text) << e.id;
        EXPECT_NO_THROW(platform::Utf8ToGbk(e.text)) << e.id;
    }
}

TEST(StringSource, ParsesEscapesAndKeepsBlanks) {
    const auto entries =
        resources::ParseStringSource("# comment\r\n\n20\t\" b \\r\\n\\t\\\"q\\\" \\\\ \"\r\n10\t\"\"\n");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].id, 10);
    EXPECT_EQ(entries[0].text, "");
    EXPECT_EQ(entries[1].id, 20);
    EXPECT_EQ(entries[1].text, " b \r\n\t\"q\" \\ ");
}

TEST(StringSource, RejectsMalformedLinesNamingTheLine) {
    const struct {
        const char* source;
        const char* message;
    } cases[] = {
        {"1\t\"a\"\n2\t\"b\"\n1\t\"a\"\n", "line 3: string 1 is already defined on line 1"},
        {"1\t\"a\"\n1\t\"b\"\n", "line 2: string 1 is already defined on line 1"},
        {"1 \"a\"\n", "line 1: expected NUMBER<TAB>\"TEXT\""},
        {"x1\t\"a\"\n", "line 1: bad string number 'x1'"},
        {"0\t\"a\"\n", "line 1: bad string number '0'"},
        {"1\ta\n", "line 1: the text must stand in double quotes"},
        {"1\t\"a\n", "line 1: the text must stand in double quotes"},
        {"1\t\"\"\"\n", "line 1: unescaped quote inside the text"},
        {"1\t\"\\q\"\n", "line 1: unknown escape \\q"},
        {"1\t\"a\\\"\n", "line 1: text ends with a lone backslash"},
    };
    for (const auto& c : cases) {
        try {
            resources::ParseStringSource(c.source);
            ADD_FAILURE() << "accepted: " << c.source;
        } catch (const resources::StringSourceError& e) {
            // Both sides are C strings, so EXPECT_EQ would compare their addresses instead of the
            // wording.
            EXPECT_STREQ(e.what(), c.message) << c.source;
        }
    }
}

TEST(FormatStr, FillsPlaceholdersInOrder) {
    const struct {
        std::string format;
        std::initializer_list<FormatArg> args;
        std::string expected;
    } cases[] = {
        {"%s试图连接本机的%s端口", {"10.0.0.5", "Web[80]"}, "10.0.0.5试图连接本机的Web[80]端口"},
        {"当前版本：%2.2X , 要求版本 %2.2X", {0x5, 0x02000406}, "当前版本：05 , 要求版本 2000406"},
        {"发送 %d 字节,接收 %d 字节", {0, 123456}, "发送 0 字节,接收 123456 字节"},
        {"[%5d|%-4s|%x|%u]", {-42, "ab", 255, -1}, "[  -42|ab  |ff|4294967295]"},
        {"100%% %s", {"ok"}, "100% ok"},
        {"%s and %s", {"one"}, "one and "},
        {"%d %s", {"text", 7}, "text 7"},
        {"%q %", {}, "%q %"},
    };
    // Precision is a minimum, so %2.2X gives 05 but leaves 2000406 whole, and -1 under %u wraps to
    // 4294967295. A missing argument gives nothing, one of the wrong kind is printed as what it
    // is, and an unknown or unfinished placeholder stays as written.
    for (const auto& c : cases) EXPECT_EQ(FormatStr(c.format, c.args), c.expected) << c.format;
}

TEST(FormatStr, LoadFmtStrFormatsATableText) {
    EXPECT_EQ(LoadFmtStr(30230, {"1.2.3.4", "53"}), "目的IP 1.2.3.4, 端口53");
}

}  // namespace
