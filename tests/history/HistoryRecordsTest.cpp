/*
 * Checks the byte formats in which history questions and answers travel, and the text a remote
 * address is counted under. Questions are encoded, in some cases spoiled before or after encoding,
 * and decoded again; the decoder must return the question or refuse it with a reason. Answers are
 * encoded into buffers of chosen sizes, so that both the full and the shortened form are read
 * back.
 */
#include "driver/shared/HistoryRecords.h"

#include <gtest/gtest.h>

#include <array>

namespace waldr {
namespace {

// One day for one program. The path must not be empty: the case that drops the last byte would
// otherwise cut the header instead of the path.
HistoryQuery Valid() { return {.since = 1709251200, .until = 1709251200 + 86400, .program = "/usr/bin/curl"}; }

TEST(HistoryRecords, AQuestionReadsBackAsItWasAsked) {
    // Sits on the edges that are still accepted: the next test refuses since = -1, until =
    // kHistoryLatest + 1 and maxRows = kMaxHistoryRows + 1.
    const HistoryQuery q{.what = HistoryWhat::IpRefusals,
                         .by = kHistoryDay,
                         .since = 0,
                         .until = kHistoryLatest,
                         .offset = 7,
                         .maxRows = kMaxHistoryRows,
                         .program = {}};
    std::string error;
    const auto back = DecodeHistoryQuery(EncodeHistoryQuery(q), error);
    ASSERT_TRUE(back) << error;
    EXPECT_EQ(back->what, q.what);
    EXPECT_EQ(back->by, q.by);
    EXPECT_EQ(back->until, q.until);
    EXPECT_EQ(back->offset, 7u);
    EXPECT_TRUE(back->program.empty());
}

TEST(HistoryRecords, BadRangesAndHostileSizesAreRefusedWithAReason) {
    struct Case {
        const char* name;
        std::function<void(HistoryQuery&)> change;
        // `change` edits the question before encoding, `bytes` the encoded form after it; a null
        // one is skipped.
        std::function<void(std::vector<std::uint8_t>&)> bytes;
    };
    const Case cases[] = {
        {"reversed range", [](HistoryQuery& q) { std::swap(q.since, q.until); }, nullptr},
        {"empty range", [](HistoryQuery& q) { q.until = q.since; }, nullptr},
        {"before 1970", [](HistoryQuery& q) { q.since = -1; }, nullptr},
        {"past 9999", [](HistoryQuery& q) { q.until = kHistoryLatest + 1; }, nullptr},
        {"huge until", [](HistoryQuery& q) { q.until = INT64_MAX; }, nullptr},
        {"no rows", [](HistoryQuery& q) { q.maxRows = 0; }, nullptr},
        {"too many rows", [](HistoryQuery& q) { q.maxRows = kMaxHistoryRows + 1; }, nullptr},
        {"all rows", [](HistoryQuery& q) { q.maxRows = UINT32_MAX; }, nullptr},
        {"a week step", [](HistoryQuery& q) { q.by = 7 * 86400; }, nullptr},
        {"unknown kind", [](HistoryQuery& q) { q.what = static_cast<HistoryWhat>(3); }, nullptr},
        {"path with NUL", [](HistoryQuery& q) { q.program = std::string("/bin/a\0b", 8); }, nullptr},
        {"short header", nullptr, [](std::vector<std::uint8_t>& b) { b.resize(kHistoryQueryHeaderSize - 1); }},
        {"nothing", nullptr, [](std::vector<std::uint8_t>& b) { b.clear(); }},
        {"path longer than said", nullptr, [](std::vector<std::uint8_t>& b) { b.push_back('x'); }},
        {"path shorter than said", nullptr, [](std::vector<std::uint8_t>& b) { b.pop_back(); }},
        {"path length past the bound", nullptr,
         [](std::vector<std::uint8_t>& b) {
             // Both length bytes become 0xFF and 65535 path bytes follow, so length and content
             // agree and only the bound on the length can refuse it.
             b[32] = 0xFF;
             b[33] = 0xFF;
             b.resize(kHistoryQueryHeaderSize + 0xFFFF, 'a');
         }},
    };
    for (const Case& c : cases) {
        HistoryQuery q = Valid();
        if (c.change) c.change(q);
        auto bytes = EncodeHistoryQuery(q);
        if (c.bytes) c.bytes(bytes);
        std::string error;
        EXPECT_FALSE(DecodeHistoryQuery(bytes, error)) << c.name;
        EXPECT_FALSE(error.empty()) << c.name;
    }
}

TEST(HistoryRecords, AnAnswerKeepsWholeRowsWithinItsBufferAndSaysMore) {
    HistoryAnswer a;
    // The fields differ from each other, so swapped ones would show, and 1 << 40 needs more than
    // 32 bits. The three texts have equal length, which the size computed below relies on.
    for (int i = 0; i < 3; ++i)
        a.rows.push_back({.bucket = 3600 * i,
                          .span = 3600,
                          .uid = 1000,
                          .sent = 1ull << 40,
                          .received = 5,
                          .made = 1,
                          .accepted = 2,
                          .detail = 3,
                          .count = 4,
                          .text = "/usr/bin/prog" + std::to_string(i)});
    std::vector<std::uint8_t> out(kMaxHistoryAnswerSize);
    auto back = DecodeHistoryAnswer({out.data(), EncodeHistoryAnswer(a, out.data(), out.size())});
    ASSERT_TRUE(back);
    EXPECT_EQ(back->rows, a.rows);
    EXPECT_FALSE(back->more);

    // Room for the first row and ten bytes more. A second row needs at least its 14 bytes of text,
    // so it must be left out whole and `more` set.
    const std::size_t oneRow = kHistoryAnswerHeaderSize + kHistoryRowHeaderSize + a.rows[0].text.size();
    back = DecodeHistoryAnswer({out.data(), EncodeHistoryAnswer(a, out.data(), oneRow + 10)});
    ASSERT_TRUE(back);
    ASSERT_EQ(back->rows.size(), 1u);
    EXPECT_TRUE(back->more);
    EXPECT_EQ(EncodeHistoryAnswer(a, out.data(), kHistoryAnswerHeaderSize - 1), 0u);

    // Encoded afresh because the shortened answer has overwritten the buffer. The cuts reach from
    // no bytes at all to just the last one missing.
    const std::size_t whole = EncodeHistoryAnswer(a, out.data(), out.size());
    for (std::size_t cut : {std::size_t(0), std::size_t(7), kHistoryAnswerHeaderSize + 3, whole - 1})
        EXPECT_FALSE(DecodeHistoryAnswer({out.data(), cut})) << cut;
}

TEST(HistoryRecords, RefusalsAreCountedByTheRemoteNetworkOnly) {
    std::array<std::uint8_t, 16> v4{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 203, 0, 113, 77};
    EXPECT_EQ(RemoteNetworkOf(v4.data()), "203.0.113.0/24");
    std::array<std::uint8_t, 16> v6{0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 2, 9, 9, 9, 9, 9, 9, 9, 9};
    EXPECT_EQ(RemoteNetworkOf(v6.data()), "2001:db8:1:2::/64");
}

}  // namespace
}  // namespace waldr
