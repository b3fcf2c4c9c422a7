#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

#include "platform/AtomicFile.h"
#include "platform/Gbk.h"

namespace {

std::string ReadAll(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(Gbk, ChineseRoundTripsAndCountsTwoBytesPerCharacter) {
    const std::string text = "翠垣防火墙";
    const std::string gbk = platform::Utf8ToGbk(text);
    EXPECT_EQ(gbk.size(), 10u);
    EXPECT_EQ(platform::GbkToUtf8(gbk), text);
}

TEST(Gbk, PrefixNeverSplitsACharacter) {
    const std::string gbk = platform::Utf8ToGbk("a翠垣");  // 1 + 2 + 2 bytes
    EXPECT_EQ(platform::GbkPrefix(gbk, 4).size(), 3u);
    EXPECT_EQ(platform::GbkPrefix(gbk, 5).size(), 5u);
    EXPECT_EQ(platform::GbkPrefix(gbk, 0).size(), 0u);
}

TEST(Gbk, InvalidInputIsAnError) {
    EXPECT_THROW(platform::GbkToUtf8("\x81"), platform::EncodingError);
    EXPECT_THROW(platform::Utf8ToGbk("\xff\xfe"), platform::EncodingError);
}

TEST(AtomicFile, ReplacesContentAndLeavesNoTemporaryFile) {
    const auto dir = std::filesystem::temp_directory_path() / "pavise-atomic-test";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const auto file = dir / "IPRule.dat";
    platform::WriteFileAtomically(file, "old");
    platform::WriteFileAtomically(file, "new content");
    EXPECT_EQ(ReadAll(file), "new content");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
    std::filesystem::remove_all(dir);
}

TEST(AtomicFile, UnwritableFolderIsAnError) {
    EXPECT_THROW(platform::WriteFileAtomically("/nonexistent-dir/x.dat", "data"), std::system_error);
}

}  // namespace
