/*
 * Moves bytes between callers, memory buffers and files through one interface with a single
 * current position per stream. Read and Write may move fewer bytes than asked, and ReadBuffer,
 * WriteBuffer and CopyFrom are built on them and turn a short count into StreamError. Since
 * reading, writing and seeking share the position, code that needs the whole content rewinds
 * first.
 */
#include "store/Streams.h"

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace store {

// The end position is the size. The old position is put back because CopyFrom and ReadAllBytes
// rewind first and then read straight after asking for the size.
std::int64_t TStream::Size() {
    const std::int64_t position = Seek(0, SeekOrigin::Current);
    const std::int64_t size = Seek(0, SeekOrigin::End);
    Seek(position, SeekOrigin::Beginning);
    return size;
}

void TStream::ReadBuffer(void* buffer, std::size_t count) {
    // By the time a short read throws, the bytes that were available have been consumed and the
    // position has moved.
    if (count != 0 && Read(buffer, count) != count) throw StreamError("Stream read error");
}

void TStream::WriteBuffer(const void* buffer, std::size_t count) {
    if (count != 0 && Write(buffer, count) != count) throw StreamError("Stream write error");
}

std::int64_t TStream::CopyFrom(TStream& source, std::int64_t count) {
    if (count == 0) {
        source.SetPosition(0);
        count = source.Size();
    }
    std::array<std::uint8_t, 4096> chunk;
    const std::int64_t total = count;
    while (count > 0) {
        // A count of 10000 goes through the buffer as 4096, 4096 and 1808 bytes, so memory use
        // does not grow with the source.
        const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(count, chunk.size()));
        source.ReadBuffer(chunk.data(), n);
        WriteBuffer(chunk.data(), n);
        count -= static_cast<std::int64_t>(n);
    }
    return total;
}

std::size_t TMemoryStream::Read(void* buffer, std::size_t count) {
    // Seek may leave the position past the end; without this test the subtraction below would wrap
    // to a huge count.
    if (position_ >= bytes_.size()) return 0;
    const std::size_t n = std::min(count, bytes_.size() - position_);
    std::memcpy(buffer, bytes_.data() + position_, n);
    position_ += n;
    return n;
}

std::size_t TMemoryStream::Write(const void* buffer, std::size_t count) {
    // A write beyond the end first fills the gap with zero bytes.
    if (position_ > bytes_.size()) bytes_.resize(position_, '\0');
    // Only bytes already present are overwritten and the rest is appended: 5 bytes written at
    // position 8 of 10 replace 2 and grow the buffer to 13.
    const std::size_t overlap = std::min(count, bytes_.size() - position_);
    bytes_.replace(position_, overlap, static_cast<const char*>(buffer), count);
    position_ += count;
    return count;
}

std::int64_t TMemoryStream::Seek(std::int64_t offset, SeekOrigin origin) {
    std::int64_t base = 0;
    if (origin == SeekOrigin::Current) base = static_cast<std::int64_t>(position_);
    if (origin == SeekOrigin::End) base = static_cast<std::int64_t>(bytes_.size());
    const std::int64_t target = base + offset;
    if (target < 0) throw StreamError("Invalid stream position");
    position_ = static_cast<std::size_t>(target);
    return target;
}

std::string TMemoryStream::TakeBytes() {
    // The position must not outlive the bytes handed over, or the next write would pad up to the
    // old offset with zeros.
    position_ = 0;
    return std::move(bytes_);
}

namespace {

// Call it directly after the failed system call, since another call in between could change errno.
[[noreturn]] void FailFile(const std::filesystem::path& path, const char* what) {
    throw StreamError(std::string(what) + " " + path.string() + ": " + std::strerror(errno));
}

}  // namespace

TFileStream::TFileStream(const std::filesystem::path& path, Mode mode) : path_(path) {
    // Close-on-exec keeps the descriptor from leaking into programs this process starts.
    int flags = O_CLOEXEC;
    switch (mode) {
        case Mode::OpenRead: flags |= O_RDONLY; break;
        case Mode::OpenReadWrite: flags |= O_RDWR; break;
        case Mode::Create: flags |= O_RDWR | O_CREAT | O_TRUNC; break;
    }
    do {
        fd_ = ::open(path.c_str(), flags, 0644);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) FailFile(path, mode == Mode::Create ? "Cannot create file" : "Cannot open file");
}

TFileStream::~TFileStream() {
    if (fd_ >= 0) ::close(fd_);
}

std::size_t TFileStream::Read(void* buffer, std::size_t count) {
    std::size_t done = 0;
    // One system call may deliver less than asked, so reading goes on until the count is met or
    // the file ends; an interrupted call is simply repeated.
    while (done < count) {
        const ssize_t n = ::read(fd_, static_cast<char*>(buffer) + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) FailFile(path_, "Cannot read file");
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

std::size_t TFileStream::Write(const void* buffer, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::write(fd_, static_cast<const char*>(buffer) + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // a short count tells the caller; WriteBuffer turns it into an error
        done += static_cast<std::size_t>(n);
    }
    return done;
}

std::int64_t TFileStream::Seek(std::int64_t offset, SeekOrigin origin) {
    const int whence = origin == SeekOrigin::Beginning ? SEEK_SET : origin == SeekOrigin::Current ? SEEK_CUR : SEEK_END;
    const off_t result = ::lseek(fd_, static_cast<off_t>(offset), whence);
    if (result < 0) FailFile(path_, "Cannot seek in file");
    return static_cast<std::int64_t>(result);
}

std::string ReadAllBytes(TStream& stream, std::int64_t limit) {
    stream.SetPosition(0);
    const std::int64_t size = stream.Size();
    // The size is checked before the buffer is allocated; a stream of exactly the limit is
    // accepted.
    if (size > limit)
        throw StreamError("The data is too large (" + std::to_string(size) + " bytes, at most " +
                          std::to_string(limit) + " expected)");
    std::string bytes(static_cast<std::size_t>(size), '\0');
    stream.ReadBuffer(bytes.data(), bytes.size());
    return bytes;
}

}  // namespace store
