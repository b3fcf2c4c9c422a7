/*
 * Checks the RC6 block functions, the TRC6 class that derives their key from a text, and the
 * stream filters that encipher and decipher through it. Bytes written to TEncryptionStream collect
 * into 16-byte blocks, pass through the cipher and go on to the destination; a last partial block
 * is filled with zeros when the filter is finished or destroyed. TDecryptionStream works the other
 * way, over whole blocks only, and can seek. The length of the plaintext is not stored, so the
 * padding comes back as zero bytes. The last test covers where the key text is taken from.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "TestHelpers.h"
#include "store/CipherKey.h"
#include "store/CipherStreams.h"
#include "store/RC6.h"

using namespace store;
using testing_helpers::FromHex;
using testing_helpers::ToHex;

namespace {

// One known answer, with all three values as lowercase hexadecimal text; the key's length in bytes
// is half the length of its text.
struct Rc6Vector {
    const char* key;
    const char* plain;
    const char* cipher;
};

// The vectors published with the cipher for 16-, 24- and 32-byte keys.
const Rc6Vector kPublishedVectors[] = {
    {"00000000000000000000000000000000", "00000000000000000000000000000000", "8fc3a53656b1f778c129df4e9848a41e"},
    {"0123456789abcdef0112233445566778", "02132435465768798a9bacbdcedfe0f1", "524e192f4715c6231f51f6367ea43f18"},
    {"000000000000000000000000000000000000000000000000", "00000000000000000000000000000000",
     "6cd61bcb190b30384e8a3f168690ae82"},
    {"0123456789abcdef0112233445566778899aabbccddeeff0", "02132435465768798a9bacbdcedfe0f1",
     "688329d019e505041e52e92af95291d4"},
    {"0000000000000000000000000000000000000000000000000000000000000000", "00000000000000000000000000000000",
     "8f5fbd0510d15fa893fa3fda6e857ec2"},
    {"0123456789abcdef0112233445566778899aabbccddeeff01032547698badcfe", "02132435465768798a9bacbdcedfe0f1",
     "c8241816f0d7e48920ad16a1674e5d48"},
};

TEST(RC6, PublishedVectorsEncryptAndDecrypt) {
    for (const auto& v : kPublishedVectors) {
        SCOPED_TRACE(v.key);
        const std::string key = FromHex(v.key);
        const auto s = rc6::ExpandKey(reinterpret_cast<const std::uint8_t*>(key.data()), key.size());
        std::string block = FromHex(v.plain);
        rc6::EncryptBlock(s, reinterpret_cast<std::uint8_t*>(block.data()));
        EXPECT_EQ(ToHex(block), v.cipher);
        // Works in place on the ciphertext the previous call left in the block, with the same
        // expanded key, so both directions are checked by one round trip.
        rc6::DecryptBlock(s, reinterpret_cast<std::uint8_t*>(block.data()));
        EXPECT_EQ(ToHex(block), v.plain);
    }
}

// Repeats the text cyclically and cuts it at the length: "MORVAL" at 64 gives ten copies, 60
// characters, and then "MORV". The text must not be empty if the length is above 0, because the
// index is taken modulo its size.
std::string Repeat(std::string_view text, std::size_t length) {
    std::string out;
    while (out.size() < length) out.push_back(text[out.size() % text.size()]);
    return out;
}

TEST(RC6, KeyTextFoldsIntoTheKeyBuffer) {
    struct Case {
        std::string keyText;
        std::string expectedBuffer;
    };
    const std::string sixtyFour = Repeat("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ!?", 64);
    // A 65-character text extends to 128; its second half is the 65th
    // character followed by the first 63, folded word by word into the first.
    const std::string sixtyFive = sixtyFour + "#";
    const std::string secondHalf = "#" + sixtyFour.substr(0, 63);
    std::string folded = sixtyFour;
    // Each word of the first half is rotated left by the low five bits of its partner and then
    // XORed with it. For the first word the partner "#012" reads as 0x32313023, a rotation by 3;
    // "0123" is 0x33323130, which rotates to 0x99918981 and ends as 0xaba0b9a2.
    for (std::size_t i = 0; i < 64; i += 4) {
        auto* k = reinterpret_cast<std::uint8_t*>(folded.data() + i);
        const std::uint32_t w = LoadLe32(reinterpret_cast<const std::uint8_t*>(secondHalf.data() + i));
        StoreLe32(k, Rol32(LoadLe32(k), w % 32) ^ w);
    }
    // Covers texts that are repeated to fill the 64 bytes, one that fits exactly and stays
    // unchanged, and one a single character too long, which triggers the folding.
    const Case cases[] = {
        {"MORVAL", Repeat("MORVAL", 64)}, {"A", std::string(64, 'A')}, {sixtyFour, sixtyFour}, {sixtyFive, folded},
        {"", std::string(64, '\0')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keyText);
        TRC6 cipher(c.keyText);
        EXPECT_EQ(std::string(cipher.KeyBuffer().begin(), cipher.KeyBuffer().end()), c.expectedBuffer);
        // The text is returned as it was given, even where the buffer holds a repeated or folded
        // form of it.
        EXPECT_EQ(cipher.KeyText(), c.keyText);
        EXPECT_EQ(cipher.BlockSize(), 16);
        EXPECT_EQ(cipher.KeyBufferSize(), 64);
        EXPECT_EQ(cipher.Name(), "RC6");
    }
}

TEST(RC6, FileCipherIsTheCoreWithTheFoldedKey) {
    TRC6 cipher("MORVAL");
    // The core receives all 64 bytes of the buffer and not just the six characters, since the key
    // length takes part in the key expansion.
    const std::string key = Repeat("MORVAL", 64);
    const auto s = rc6::ExpandKey(reinterpret_cast<const std::uint8_t*>(key.data()), key.size());
    std::string a = "sixteen bytes!!!", b = a;
    ASSERT_TRUE(cipher.EncipherBlock(reinterpret_cast<std::uint8_t*>(a.data())));
    rc6::EncryptBlock(s, reinterpret_cast<std::uint8_t*>(b.data()));
    EXPECT_EQ(a, b);
    ASSERT_TRUE(cipher.DecipherBlock(reinterpret_cast<std::uint8_t*>(a.data())));
    EXPECT_EQ(a, "sixteen bytes!!!");
}

TEST(CipherStreams, CiphertextLengthIsWholeBlocks) {
    TRC6 cipher("MORVAL");
    const struct {
        std::size_t plain, cipher;
    } cases[] = {{0, 0}, {1, 16}, {15, 16}, {16, 16}, {17, 32}, {32, 32}, {1000, 1008}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plain);
        const std::string plain(c.plain, 'x');
        const std::string ct = EncipherBytes(cipher, plain);
        EXPECT_EQ(ct.size(), c.cipher);
        std::string expected = plain;
        expected.resize(c.cipher, '\0');
        EXPECT_EQ(DecipherBytes(cipher, ct), expected);
    }
}

TEST(CipherStreams, EncipheringFilterPadsWhenDestroyed) {
    TRC6 cipher("MORVAL");
    TMemoryStream out;
    {
        TEncryptionStream filter(&out, &cipher);
        filter.WriteBuffer("abc", 3);
        // Three bytes do not fill a block, so they wait in the filter and the destination is still
        // empty.
        EXPECT_EQ(out.Size(), 0);
    }
    EXPECT_EQ(out.Size(), 16);
    EXPECT_EQ(DecipherBytes(cipher, out.Bytes()), std::string("abc") + std::string(13, '\0'));
}

TEST(CipherStreams, BlocksAreEncipheredWithoutChaining) {
    TRC6 cipher("MORVAL");
    const std::string block = "0123456789ABCDEF";
    const std::string ct = EncipherBytes(cipher, block + "----------------" + block);
    ASSERT_EQ(ct.size(), 48u);
    // The first and third plaintext blocks are equal and so are their ciphertexts, whatever stands
    // between them. A block can therefore be deciphered without knowing its neighbours.
    EXPECT_EQ(ct.substr(0, 16), ct.substr(32, 16));
    EXPECT_NE(ct.substr(0, 16), ct.substr(16, 16));
}

TEST(CipherStreams, TrailingPartialBlockIsIgnored) {
    TRC6 cipher("MORVAL");
    std::string plain;
    for (int i = 0; i < 32; ++i) plain.push_back(static_cast<char>('a' + i % 26));
    // Eight stray bytes follow two whole blocks. They cannot be deciphered, so they must not show
    // up in the text, in the size or in what a read returns.
    const std::string ct = EncipherBytes(cipher, plain) + std::string(8, '\x5a');
    ASSERT_EQ(ct.size(), 40u);
    EXPECT_EQ(DecipherBytes(cipher, ct), plain);

    TMemoryStream source(ct);
    TDecryptionStream filter(&source, &cipher);
    EXPECT_EQ(filter.Size(), 32);
    char buffer[64];
    EXPECT_EQ(filter.Read(buffer, sizeof buffer), 32u);
    EXPECT_EQ(filter.Position(), 32);
}

TEST(CipherStreams, DecipheringSeekLandsOnThePlaintextOffset) {
    TRC6 cipher("MORVAL");
    std::string plain;
    // Each byte's value equals its offset, so one byte read after a seek shows where the filter
    // really stands.
    for (int i = 0; i < 64; ++i) plain.push_back(static_cast<char>(i));
    TMemoryStream source(EncipherBytes(cipher, plain));
    TDecryptionStream filter(&source, &cipher);

    // The cases build on each other, because a seek from the current position starts where the
    // case before ended: 60 + 3 gives 63, and 16 - 10 gives 6. Reordering them changes the
    // expected positions.
    const struct {
        std::int64_t offset;
        SeekOrigin origin;
        std::int64_t position;
    } cases[] = {
        {20, SeekOrigin::Beginning, 20},
        {0, SeekOrigin::Beginning, 0},
        {-4, SeekOrigin::End, 60},
        {3, SeekOrigin::Current, 63},
        {16, SeekOrigin::Beginning, 16},
        {-10, SeekOrigin::Current, 6},
        {0, SeekOrigin::Current, 6},
        {64, SeekOrigin::Beginning, 64},
        // Past the end the source is positioned at the block boundary and no plaintext follows.
        {100, SeekOrigin::Beginning, 96},
    };
    std::int64_t expectedPosition = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        const std::int64_t reached = filter.Seek(c.offset, c.origin);
        expectedPosition = c.position;
        EXPECT_EQ(reached, expectedPosition);
        EXPECT_EQ(filter.Position(), expectedPosition);
        char next = 0;
        if (expectedPosition < 64) {
            ASSERT_EQ(filter.Read(&next, 1), 1u);
            EXPECT_EQ(next, static_cast<char>(expectedPosition));
            // The read moved the position on by one, so it is put back. Otherwise the step of 3
            // from 60 would land on 64 instead of 63.
            filter.Seek(expectedPosition, SeekOrigin::Beginning);
        }
    }
    EXPECT_THROW(filter.Seek(0, static_cast<SeekOrigin>(7)), StreamError);
    // Repeated to compare the message. If nothing were thrown, this block would pass silently,
    // which is why the type is asserted separately above.
    try {
        filter.Seek(0, static_cast<SeekOrigin>(7));
    } catch (const StreamError& e) {
        EXPECT_STREQ(e.what(), "Invalid seek origin");
    }
}

TEST(CipherStreams, SizeDoesNotMoveTheReadPosition) {
    TRC6 cipher("MORVAL");
    TMemoryStream source(EncipherBytes(cipher, std::string(40, 'q')));
    TDecryptionStream filter(&source, &cipher);
    char buffer[5];
    filter.ReadBuffer(buffer, 5);
    // 40 bytes were enciphered into three blocks, and the size counts the padding, hence 48.
    // Finding it must not disturb the position left by the read.
    EXPECT_EQ(filter.Size(), 48);
    EXPECT_EQ(filter.Position(), 5);
}

TEST(CipherStreams, RefusedOperationsNameTheFilterClass) {
    TRC6 cipher("MORVAL");
    TMemoryStream stream;
    TEncryptionStream enc(&stream, &cipher);
    TDecryptionStream dec(&stream, &cipher);
    char byte = 0;
    const struct {
        std::function<void()> op;
        const char* text;
    } cases[] = {
        {[&] { enc.Read(&byte, 1); }, "Cannot read from this type of stream filter [TBasicStreamFilter]"},
        {[&] { enc.Seek(0, SeekOrigin::Beginning); }, "Cannot seek on this type of stream filter [TBasicStreamFilter]"},
        {[&] { dec.Write(&byte, 1); }, "Cannot write to this type of stream filter [TBasicStreamFilter]"},
    };
    for (const auto& c : cases) {
        try {
            c.op();
            // Reached only if the operation raised nothing, which would otherwise go unnoticed.
            ADD_FAILURE() << "no error for: " << c.text;
        } catch (const StreamError& e) {
            EXPECT_STREQ(e.what(), c.text);
        }
    }
}

// A destination that takes only a fixed number of bytes, as a full disk would.
class ShortStream : public TMemoryStream {
public:
    explicit ShortStream(std::size_t room) : room_(room) {}
    std::size_t Write(const void* buffer, std::size_t count) override {
        // Takes what still fits and returns that count, so the caller learns of the shortage from
        // the return value alone. Once the room is used up, each further write returns 0.
        const std::size_t n = std::min(count, room_);
        room_ -= n;
        return TMemoryStream::Write(buffer, n);
    }

private:
    std::size_t room_;
};

TEST(CipherStreams, ShortWriteStopsTheCopyWithAnError) {
    TRC6 cipher("MORVAL");
    ShortStream destination(16);
    TEncryptionStream filter(&destination, &cipher);
    TMemoryStream source(std::string(40, 'z'));
    // A count of 0 copies the whole source. Its 40 bytes need three blocks while the destination
    // has room for one, so the copy has to fail.
    EXPECT_THROW(filter.CopyFrom(source, 0), StreamError);

    ShortStream full(16);
    TEncryptionStream last(&full, &cipher);
    // The first 16 bytes fill the room exactly and pass. The remaining "XYZ" becomes a block only
    // in Finish, so that is where the error must appear.
    last.WriteBuffer("0123456789abcdefXYZ", 19);
    EXPECT_THROW(last.Finish(), StreamError);
}

TEST(CipherStreams, OwnedStreamAndCipherAreFreedWithTheFilter) {
    // Under the address sanitizer a leak here fails the run.
    auto* stream = new TMemoryStream(std::string(32, '\0'));
    auto* cipher = new TRC6("MORVAL");
    // The two flags hand the stream and the cipher over to the filter, so both must come from new
    // and must not be deleted here.
    TDecryptionStream filter(stream, cipher, true, true);
    char buffer[32];
    EXPECT_EQ(filter.Read(buffer, 32), 32u);
}

TEST(CipherStreams, FileStreamsCarryCiphertext) {
    testing_helpers::TempDir dir;
    TRC6 cipher("MORVAL");
    const auto path = dir.path / "data.bin";
    {
        TFileStream file(path, TFileStream::Mode::Create);
        // Declared after the file, so it is destroyed first and the file is still open for
        // anything it writes at the end.
        TEncryptionStream filter(&file, &cipher);
        TMemoryStream source(std::string("hello, file"));
        filter.CopyFrom(source, 0);
        // Finish pads the 11 characters to 16 bytes. The destructor runs afterwards and must not
        // add a second block, which the file size below confirms.
        filter.Finish();
    }
    EXPECT_EQ(std::filesystem::file_size(path), 16u);
    TFileStream file(path, TFileStream::Mode::OpenRead);
    TDecryptionStream filter(&file, &cipher);
    TMemoryStream plain;
    plain.CopyFrom(filter, 0);
    EXPECT_EQ(plain.Bytes(), std::string("hello, file") + std::string(5, '\0'));
    EXPECT_THROW(TFileStream(dir.path / "missing", TFileStream::Mode::OpenRead), StreamError);
}

// The sources are added from the weakest to the strongest, and each must override the one before.
// The variable is cleared first so that a value in the caller's environment cannot change the
// result.
TEST(CipherKey, EnvironmentThenKeyFileThenDefault) {
    testing_helpers::TempDir dir;
    ::unsetenv("PAVISE_CIPHER_KEY");
    EXPECT_EQ(CipherKeyText(dir.path), "MORVAL");
    testing_helpers::WriteFile(dir.path / "cipher.key", "\n");
    // A key file whose first line is empty counts as having no key, so the default applies.
    EXPECT_EQ(CipherKeyText(dir.path), "MORVAL");
    testing_helpers::WriteFile(dir.path / "cipher.key", "site key\r\nsecond line\n");
    // Only the first line is used, without its carriage return; a blank inside the key is kept.
    EXPECT_EQ(CipherKeyText(dir.path), "site key");
    ::setenv("PAVISE_CIPHER_KEY", "from env", 1);
    EXPECT_EQ(CipherKeyText(dir.path), "from env");
    ::unsetenv("PAVISE_CIPHER_KEY");
}

}  // namespace
