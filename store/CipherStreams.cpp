/*
 * Puts a block cipher between a caller and another stream. The base filter refuses reading,
 * writing and seeking, and each direction overrides just what it supports: encryption is
 * write-only, while decryption reads and seeks. Both work through the shared block_ buffer, with
 * count_ telling how many of its bytes are filled. Data written collects there until a block is
 * full, is enciphered in place and goes on to the destination; reading fills and deciphers a
 * block, then hands it out in pieces. EncipherBytes and DecipherBytes run the filters over memory
 * streams.
 */
#include "store/CipherStreams.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace store {
namespace {

[[noreturn]] void Refuse(const char* what) {
    throw StreamError(std::string("Cannot ") + what + " this type of stream filter [TBasicStreamFilter]");
}

}  // namespace

TBasicStreamFilter::TBasicStreamFilter(TStream* stream, bool ownsStream) : stream_(stream), ownsStream_(ownsStream) {}

TBasicStreamFilter::~TBasicStreamFilter() {
    if (ownsStream_) delete stream_;
}

std::size_t TBasicStreamFilter::Read(void*, std::size_t) { Refuse("read from"); }
std::size_t TBasicStreamFilter::Write(const void*, std::size_t) { Refuse("write to"); }
std::int64_t TBasicStreamFilter::Seek(std::int64_t, SeekOrigin) { Refuse("seek on"); }

// The buffer takes its size from the cipher here, so the cipher must have been through Init before
// a filter is built on it; until then BlockSize() is 0. The parameter is read because block_ is
// initialised before cipher_.
TBasicCryptographyStream::TBasicCryptographyStream(TStream* stream, TCryptography* cipher, bool ownsStream,
                                                   bool ownsCipher)
    : TBasicStreamFilter(stream, ownsStream),
      block_(static_cast<std::size_t>(cipher->BlockSize()), 0),
      cipher_(cipher),
      ownsCipher_(ownsCipher) {}

TBasicCryptographyStream::~TBasicCryptographyStream() {
    if (ownsCipher_) delete cipher_;
}

TEncryptionStream::TEncryptionStream(TStream* destination, TCryptography* cipher, bool ownsStream, bool ownsCipher)
    : TBasicCryptographyStream(destination, cipher, ownsStream, ownsCipher) {}

TEncryptionStream::~TEncryptionStream() {
    try {
        // This has to happen in the derived destructor: the base destructors, which may delete the
        // cipher and the stream, run after it.
        WritePadding();
    } catch (...) {
        // A destructor cannot report it; Finish() is the checked path.
    }
}

// Returns the bytes accepted, including those still waiting in the buffer. With 16-byte blocks and
// 10 bytes pending, a write of 20 takes 6 to complete and send one block, then keeps 14 pending
// and returns 20.
std::size_t TEncryptionStream::Write(const void* buffer, std::size_t count) {
    const auto* in = static_cast<const std::uint8_t*>(buffer);
    std::size_t taken = 0;
    while (taken < count && !failed_) {
        const std::size_t n = std::min(count - taken, block_.size() - count_);
        std::memcpy(block_.data() + count_, in + taken, n);
        count_ += n;
        taken += n;
        if (count_ == block_.size()) {
            count_ = 0;
            if (!Cipher().EncipherBlock(block_.data()) ||
                Stream().Write(block_.data(), block_.size()) != block_.size()) {
                // The block did not reach the destination: its bytes from this
                // call count as not taken, so the caller sees the failure.
                failed_ = true;
                taken -= n;
            }
        }
    }
    return taken;
}

// Feeds single zeros through Write until the block fills and count_ drops back to 0. With nothing
// pending it writes nothing, so data that ends on a block boundary gets no padding and the
// destructor adds nothing after a successful Finish().
bool TEncryptionStream::WritePadding() {
    static constexpr std::uint8_t zero = 0;
    while (count_ > 0 && !failed_) Write(&zero, 1);
    return !failed_;
}

void TEncryptionStream::Finish() {
    if (!WritePadding()) throw StreamError("Stream write error");
}

TDecryptionStream::TDecryptionStream(TStream* source, TCryptography* cipher, bool ownsStream, bool ownsCipher)
    : TBasicCryptographyStream(source, cipher, ownsStream, ownsCipher) {}

// Can return less than asked for, when the source has no further whole block or the cipher reports
// a failure. Bytes left in the buffer serve the next call.
std::size_t TDecryptionStream::Read(void* buffer, std::size_t count) {
    auto* out = static_cast<std::uint8_t*>(buffer);
    std::size_t given = 0;
    while (given < count) {
        if (readPosition_ >= count_) {
            count_ = readPosition_ = 0;
            const std::size_t got = Stream().Read(block_.data(), block_.size());
            if (got != block_.size()) {
                // Leave a trailing partial block unread so positions stay block-aligned.
                if (got > 0) Stream().Seek(-static_cast<std::int64_t>(got), SeekOrigin::Current);
                break;
            }
            if (!Cipher().DecipherBlock(block_.data())) break;
            count_ = block_.size();
        }
        const std::size_t n = std::min(count - given, count_ - readPosition_);
        std::memcpy(out + given, block_.data() + readPosition_, n);
        readPosition_ += n;
        given += n;
    }
    return given;
}

// Each block is deciphered independently, so reading can start at any block boundary. For target
// 37 with 16-byte blocks the source goes to 32 and 5 plaintext bytes are read and dropped.
std::int64_t TDecryptionStream::SeekTo(std::int64_t target) {
    if (target < 0) throw StreamError("Invalid stream position");
    const auto blockSize = static_cast<std::int64_t>(block_.size());
    Stream().Seek(target - target % blockSize, SeekOrigin::Beginning);
    count_ = readPosition_ = 0;
    std::uint8_t discard[256];
    std::int64_t reached = target - target % blockSize;
    for (std::int64_t rest = target % blockSize; rest > 0;) {
        const std::size_t got = Read(discard, static_cast<std::size_t>(std::min<std::int64_t>(rest, sizeof discard)));
        // No whole block is left, so the result is the position really reached. Seeking to the end
        // of a 40-byte source with 16-byte blocks stops at 32.
        if (got == 0) break;
        reached += static_cast<std::int64_t>(got);
        rest -= static_cast<std::int64_t>(got);
    }
    return reached;
}

std::int64_t TDecryptionStream::Seek(std::int64_t offset, SeekOrigin origin) {
    switch (origin) {
        case SeekOrigin::Beginning: return SeekTo(offset);
        case SeekOrigin::End: return SeekTo(Stream().Size() + offset);
        case SeekOrigin::Current: {
            // The source stands at the end of the buffered block; bytes not yet
            // handed out lie before it.
            const std::int64_t current = Stream().Position() - static_cast<std::int64_t>(count_ - readPosition_);
            // A query with offset 0 leaves the buffer and the source alone. With the source at 32
            // and 5 of 16 buffered bytes handed out, the position is 32 - 11 = 21.
            return offset == 0 ? current : SeekTo(current + offset);
        }
    }
    throw StreamError("Invalid seek origin");
}

std::string EncipherBytes(TCryptography& cipher, std::string_view plaintext) {
    TMemoryStream out;
    {
        TEncryptionStream filter(&out, &cipher);
        filter.WriteBuffer(plaintext.data(), plaintext.size());
        // Raises a failure of the last block, which the filter's destructor would swallow.
        filter.Finish();
    }
    return out.TakeBytes();
}

std::string DecipherBytes(TCryptography& cipher, std::string_view ciphertext) {
    TMemoryStream in{std::string(ciphertext)};
    TDecryptionStream filter(&in, &cipher);
    TMemoryStream out;
    // Padding zeros stay in the result, since the ciphertext records no plaintext length.
    out.CopyFrom(filter, 0);
    return out.TakeBytes();
}

}  // namespace store
