// Frames of the device link between a program and waldr over a Unix stream
// socket. Every integer is little-endian; every frame starts with the number of
// bytes that follow.
//
//   request: u32 length | u32 code | u32 inSize | u32 outSize | in[inSize] | out[outSize]
//   reply:   u32 length | u32 status | u32 bytesReturned | u32 inSize | u32 outSize | in | out
//
// A request carries both of the caller's buffers (the output buffer with its
// current content); the reply carries them back as the driver left them. The
// set-event codes attach the event's eventfd as SCM_RIGHTS data. Right after a
// connection is accepted the daemon sends one reply to the open of the handle
// (no buffers); a non-zero status there means the open was refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace devlink {

constexpr std::size_t kMaxBuffer = 256 * 1024;
constexpr std::size_t kRequestHeader = 12;  // after the length word
constexpr std::size_t kReplyHeader = 16;
constexpr std::size_t kMaxRequestBody = kRequestHeader + 2 * kMaxBuffer;
constexpr std::size_t kMaxReplyBody = kReplyHeader + 2 * kMaxBuffer;
constexpr std::size_t kMaxFdsPerFrame = 4;

// Statuses the link itself answers with (the driver's own are in ControlCodes.h).
constexpr std::uint32_t kStatusMalformedFrame = 0xC000000D;  // sizes inconsistent
constexpr std::uint32_t kStatusFrameTooLarge = 0xC0000206;   // connection is closed after it
constexpr std::uint32_t kStatusAccessDenied = 0xC0000022;    // open refused

constexpr const char* kDefaultDevicePath = "/run/waldr/WALDR";
// The device socket: $WALDR_DEVICE when set and not empty, else the default.
std::string DevicePath();

struct Request {
    std::uint32_t code = 0;
    std::vector<std::uint8_t> in;
    std::vector<std::uint8_t> out;
};

struct Reply {
    std::uint32_t status = 0;
    std::uint32_t bytesReturned = 0;
    std::vector<std::uint8_t> in;
    std::vector<std::uint8_t> out;
};

// Whole frames, length word included.
std::vector<std::uint8_t> EncodeRequest(std::uint32_t code, const void* in, std::size_t inSize, const void* out,
                                        std::size_t outSize);
std::vector<std::uint8_t> EncodeReply(const Reply& reply);

// Parse the bytes after the length word. False when the sizes are inconsistent
// with `size` or exceed kMaxBuffer; nothing outside [body, body + size) is read.
bool ParseRequestBody(const std::uint8_t* body, std::size_t size, Request& out);
bool ParseReplyBody(const std::uint8_t* body, std::size_t size, Reply& out);

// Socket I/O of whole frames. SendAll attaches `passFd` (when >= 0) as
// SCM_RIGHTS to the first byte.
bool SendAll(int sock, const std::uint8_t* data, std::size_t size, int passFd = -1);
enum class ReadResult { Ok, Eof, Error };

// Reads the frames of one connection, taking as many bytes per system call
// as have arrived, so that a small frame costs one receive rather than one for
// its length word and one for the rest. Bytes of a following frame stay
// buffered for the next call.
class FrameReader {
public:
    explicit FrameReader(int sock) : sock_(sock) {}
    enum class Result { Ok, Eof, Error, TooLarge };
    // The bytes after the next frame's length word. Eof only when the peer
    // closed between frames; TooLarge when the length word exceeds `maxBody`
    // (the rest of the stream is then unusable). Descriptors that arrive
    // while the frame is read go to `fds` (when given, up to kMaxFdsPerFrame;
    // the rest are closed).
    Result Next(std::vector<std::uint8_t>& body, std::size_t maxBody, std::vector<int>* fds = nullptr);

private:
    ReadResult Fill(std::size_t need, std::vector<int>* fds);

    int sock_;
    std::vector<std::uint8_t> buffer_;
    std::size_t start_ = 0, end_ = 0;  // the unread bytes
};

std::uint32_t ReadLe32(const std::uint8_t* p);
void WriteLe32(std::uint8_t* p, std::uint32_t v);

}  // namespace devlink
