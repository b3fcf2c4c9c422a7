// Byte streams the store reads and writes its files through: an abstract
// stream with positioned read/write, a memory stream and a file stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace store {

struct StreamError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

enum class SeekOrigin { Beginning, Current, End };

class TStream {
public:
    virtual ~TStream() = default;
    TStream() = default;
    TStream(const TStream&) = delete;
    TStream& operator=(const TStream&) = delete;

    // Read and Write move up to `count` bytes and return how many moved; a short
    // count is not an error at this level.
    virtual std::size_t Read(void* buffer, std::size_t count) = 0;
    virtual std::size_t Write(const void* buffer, std::size_t count) = 0;
    // Returns the new position.
    virtual std::int64_t Seek(std::int64_t offset, SeekOrigin origin) = 0;
    // Measured by seeking to the end and back.
    virtual std::int64_t Size();

    std::int64_t Position() { return Seek(0, SeekOrigin::Current); }
    void SetPosition(std::int64_t position) { Seek(position, SeekOrigin::Beginning); }

    // All-or-error forms: throw StreamError ("Stream read error" / "Stream write error").
    void ReadBuffer(void* buffer, std::size_t count);
    void WriteBuffer(const void* buffer, std::size_t count);
    // Copies `count` bytes from the source's current position; a count of 0
    // copies the whole source from position 0. Returns the bytes copied.
    std::int64_t CopyFrom(TStream& source, std::int64_t count);
};

class TMemoryStream : public TStream {
public:
    TMemoryStream() = default;
    explicit TMemoryStream(std::string bytes) : bytes_(std::move(bytes)) {}

    std::size_t Read(void* buffer, std::size_t count) override;
    std::size_t Write(const void* buffer, std::size_t count) override;
    std::int64_t Seek(std::int64_t offset, SeekOrigin origin) override;
    std::int64_t Size() override { return static_cast<std::int64_t>(bytes_.size()); }

    const std::string& Bytes() const { return bytes_; }
    std::string TakeBytes();

private:
    std::string bytes_;
    std::size_t position_ = 0;
};

class TFileStream : public TStream {
public:
    enum class Mode {
        OpenRead,       // existing file, read only
        OpenReadWrite,  // existing file
        Create,         // new or truncated file, read and write
    };
    // Throws StreamError naming the file when it cannot be opened.
    TFileStream(const std::filesystem::path& path, Mode mode);
    ~TFileStream() override;

    std::size_t Read(void* buffer, std::size_t count) override;
    std::size_t Write(const void* buffer, std::size_t count) override;
    std::int64_t Seek(std::int64_t offset, SeekOrigin origin) override;

    const std::filesystem::path& Path() const { return path_; }

private:
    std::filesystem::path path_;
    int fd_ = -1;
};

// The whole content of a stream from position 0; throws StreamError when the
// stream holds more than `limit` bytes, so a hostile file cannot exhaust memory.
std::string ReadAllBytes(TStream& stream, std::int64_t limit);

}  // namespace store
