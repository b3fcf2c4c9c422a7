// Stream filters that encipher everything written through them and decipher
// everything read through them, one cipher block at a time (ECB, the last block
// padded with zero bytes, no header).
#pragma once

#include <cstdint>
#include <vector>

#include "store/Cryptography.h"
#include "store/Streams.h"

namespace store {

class TBasicStreamFilter : public TStream {
public:
    TBasicStreamFilter(TStream* stream, bool ownsStream);
    ~TBasicStreamFilter() override;

    // Refused with a StreamError unless a filter allows the operation.
    std::size_t Read(void* buffer, std::size_t count) override;
    std::size_t Write(const void* buffer, std::size_t count) override;
    std::int64_t Seek(std::int64_t offset, SeekOrigin origin) override;

    TStream& Stream() const { return *stream_; }

private:
    TStream* stream_;
    bool ownsStream_;
};

class TBasicCryptographyStream : public TBasicStreamFilter {
public:
    TBasicCryptographyStream(TStream* stream, TCryptography* cipher, bool ownsStream, bool ownsCipher);
    ~TBasicCryptographyStream() override;

protected:
    TCryptography& Cipher() const { return *cipher_; }

    std::vector<std::uint8_t> block_;
    std::size_t count_ = 0;  // bytes held in block_

private:
    TCryptography* cipher_;
    bool ownsCipher_;
};

class TEncryptionStream : public TBasicCryptographyStream {
public:
    TEncryptionStream(TStream* destination, TCryptography* cipher, bool ownsStream = false, bool ownsCipher = false);
    // Pads and writes a pending last block; errors there are lost, so callers
    // that must know the file is complete call Finish() first.
    ~TEncryptionStream() override;

    std::size_t Write(const void* buffer, std::size_t count) override;
    // Pads the pending last block with zero bytes and writes it; throws
    // StreamError ("Stream write error") when the destination does not take it.
    void Finish();

private:
    bool WritePadding();

    bool failed_ = false;  // a block was lost; nothing more is written
};

class TDecryptionStream : public TBasicCryptographyStream {
public:
    TDecryptionStream(TStream* source, TCryptography* cipher, bool ownsStream = false, bool ownsCipher = false);

    std::size_t Read(void* buffer, std::size_t count) override;
    // Positions are plaintext offsets; the size is the source's size rounded
    // down to whole blocks. Throws StreamError "Invalid seek origin" for an
    // unknown origin.
    std::int64_t Seek(std::int64_t offset, SeekOrigin origin) override;

private:
    std::int64_t SeekTo(std::int64_t target);

    std::size_t readPosition_ = 0;  // next byte of block_ to hand out
};

// Convenience for callers that hold whole files in memory.
std::string EncipherBytes(TCryptography& cipher, std::string_view plaintext);
// Deciphers every whole block; a trailing piece shorter than a block is ignored.
std::string DecipherBytes(TCryptography& cipher, std::string_view ciphertext);

}  // namespace store
