/*
 * Builds, sends, receives and parses the length-prefixed frames of the device link. Encoders
 * produce a complete frame in one vector, which SendAll pushes out in as many calls as the socket
 * needs. On the receiving side FrameReader collects stream bytes in its buffer, cuts out one body
 * per call, and the caller hands that body to the parser for its direction. A reader has to stay
 * with its socket for the whole connection, because its buffer may already hold the start of the
 * next frame.
 */
#include "platform/DeviceFrame.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace devlink {

std::string DevicePath() {
    const char* env = std::getenv("WALDR_DEVICE");
    return env && *env ? env : kDefaultDevicePath;
}

std::uint32_t ReadLe32(const std::uint8_t* p) {
    // Each byte is widened before shifting; as a promoted int, a top byte of 0x80 or more would be
    // shifted into the sign bit.
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

void WriteLe32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}

namespace {

void Append32(std::vector<std::uint8_t>& f, std::uint32_t v) {
    f.resize(f.size() + 4);
    WriteLe32(f.data() + f.size() - 4, v);
}

void AppendBytes(std::vector<std::uint8_t>& f, const void* p, std::size_t n) {
    if (n == 0) return;
    const auto* b = static_cast<const std::uint8_t*>(p);
    // A null buffer with a nonzero size is sent as zeros, so the body still has as many bytes as
    // its size word states.
    if (b)
        f.insert(f.end(), b, b + n);
    else
        f.resize(f.size() + n);
}

// Reads two buffers of the sizes stated at `sizes` that must fill the rest of the body exactly.
bool ParseBuffers(const std::uint8_t* body, std::size_t size, std::size_t header, std::vector<std::uint8_t>& in,
                  std::vector<std::uint8_t>& out) {
    // The two sizes are the last words of either header: offsets 4 and 8 in a request, 8 and 12 in
    // a reply. Callers must have checked that the header is present. Each size is limited before
    // the sum is formed, so the sum cannot wrap; a request with sizes 3 and 5 needs a body of
    // exactly 20 bytes.
    const std::size_t inSize = ReadLe32(body + header - 8);
    const std::size_t outSize = ReadLe32(body + header - 4);
    if (inSize > kMaxBuffer || outSize > kMaxBuffer || header + inSize + outSize != size) return false;
    in.assign(body + header, body + header + inSize);
    out.assign(body + header + inSize, body + size);
    return true;
}

}  // namespace

std::vector<std::uint8_t> EncodeRequest(std::uint32_t code, const void* in, std::size_t inSize, const void* out,
                                        std::size_t outSize) {
    std::vector<std::uint8_t> f;
    f.reserve(4 + kRequestHeader + inSize + outSize);
    // The length word does not count itself: buffers of 3 and 5 bytes give a length of 20 in a
    // frame of 24 bytes.
    Append32(f, std::uint32_t(kRequestHeader + inSize + outSize));
    Append32(f, code);
    Append32(f, std::uint32_t(inSize));
    Append32(f, std::uint32_t(outSize));
    AppendBytes(f, in, inSize);
    AppendBytes(f, out, outSize);
    return f;
}

std::vector<std::uint8_t> EncodeReply(const Reply& r) {
    std::vector<std::uint8_t> f;
    f.reserve(4 + kReplyHeader + r.in.size() + r.out.size());
    Append32(f, std::uint32_t(kReplyHeader + r.in.size() + r.out.size()));
    Append32(f, r.status);
    Append32(f, r.bytesReturned);
    Append32(f, std::uint32_t(r.in.size()));
    Append32(f, std::uint32_t(r.out.size()));
    AppendBytes(f, r.in.data(), r.in.size());
    AppendBytes(f, r.out.data(), r.out.size());
    return f;
}

bool SendAll(int sock, const std::uint8_t* data, std::size_t size, int passFd) {
    while (size > 0) {
        iovec iov{const_cast<std::uint8_t*>(data), size};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        if (passFd >= 0) {
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            cmsghdr* c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(c), &passFd, sizeof(int));
        }
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
        // end the process.
        const ssize_t n = ::sendmsg(sock, &msg, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // The descriptor went out with the first bytes accepted; after a partial send the
        // remaining bytes must not attach it a second time. An interrupted call skips this line
        // and tries again with it.
        passFd = -1;
        data += n;
        size -= std::size_t(n);
    }
    return true;
}

namespace {

// One receive into [data, data + size); descriptors that come with the bytes
// go to `fds` (up to kMaxFdsPerFrame, the rest are closed).
ssize_t ReceiveSome(int sock, std::uint8_t* data, std::size_t size, std::vector<int>* fds) {
    for (;;) {
        iovec iov{data, size};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR) continue;
        for (cmsghdr* c = n >= 0 ? CMSG_FIRSTHDR(&msg) : nullptr; c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
            const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                // A frame names at most one event; more descriptors are never kept.
                if (fds && fds->size() < kMaxFdsPerFrame)
                    fds->push_back(fd);
                else
                    ::close(fd);
            }
        }
        return n;
    }
}

constexpr std::size_t kReadAhead = 4096;

}  // namespace

// Makes at least `need` unread bytes available from start_ on. If they would not fit behind
// start_, the unread bytes move to the front first and the buffer grows only if still too small:
// with 6 bytes unread at 4090 of 4096 and 104 needed, the 6 move to 0 and the size stays. This
// also leaves room after end_, so a receive of 0 bytes means the peer closed.
ReadResult FrameReader::Fill(std::size_t need, std::vector<int>* fds) {
    if (end_ - start_ >= need) return ReadResult::Ok;
    if (buffer_.size() - start_ < need) {
        std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
        if (buffer_.size() < need) buffer_.resize(std::max(need, kReadAhead));
    }
    // A close counts as a clean end only if nothing was unread on entry and nothing has arrived
    // since; otherwise it cut a frame short.
    const bool betweenFrames = start_ == end_;
    while (end_ - start_ < need) {
        const ssize_t n = ReceiveSome(sock_, buffer_.data() + end_, buffer_.size() - end_, fds);
        // Descriptors already added to `fds` stay open on this path, so the caller has to close
        // them after an error too.
        if (n < 0) return ReadResult::Error;
        if (n == 0) return betweenFrames && start_ == end_ ? ReadResult::Eof : ReadResult::Error;
        end_ += std::size_t(n);
    }
    return ReadResult::Ok;
}

FrameReader::Result FrameReader::Next(std::vector<std::uint8_t>& body, std::size_t maxBody, std::vector<int>* fds) {
    if (buffer_.empty()) buffer_.resize(kReadAhead);
    switch (Fill(4, fds)) {
        case ReadResult::Ok: break;
        case ReadResult::Eof: return Result::Eof;
        case ReadResult::Error: return Result::Error;
    }
    const std::size_t size = ReadLe32(buffer_.data() + start_);
    // The length is checked before the buffer grows to hold it. start_ stays on the length word,
    // so a further call with the same limit gives the same result.
    if (size > maxBody) return Result::TooLarge;
    if (Fill(4 + size, fds) != ReadResult::Ok) return Result::Error;
    // Taken only after the second Fill, which may move the bytes or reallocate the buffer.
    const std::uint8_t* first = buffer_.data() + start_ + 4;
    body.assign(first, first + size);
    start_ += 4 + size;
    if (start_ == end_) start_ = end_ = 0;
    // A large frame's room is not kept for the small ones that follow.
    if (buffer_.size() > kReadAhead && end_ == 0) buffer_.assign(kReadAhead, 0);
    return Result::Ok;
}

bool ParseRequestBody(const std::uint8_t* body, std::size_t size, Request& out) {
    if (size < kRequestHeader) return false;
    out.code = ReadLe32(body);
    return ParseBuffers(body, size, kRequestHeader, out.in, out.out);
}

bool ParseReplyBody(const std::uint8_t* body, std::size_t size, Reply& out) {
    if (size < kReplyHeader) return false;
    out.status = ReadLe32(body);
    out.bytesReturned = ReadLe32(body + 4);
    return ParseBuffers(body, size, kReplyHeader, out.in, out.out);
}

}  // namespace devlink
