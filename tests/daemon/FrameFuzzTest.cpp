// Hostile input on the device link: the frame parser over a corpus of damaged
// bodies, and whole byte streams through a real connection into the driver's
// dispatcher. Nothing may crash, hang, leak descriptors or read past the input.
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <future>
#include <random>

#include "DeviceTestSupport.h"
#include "driver/Driver.h"
#include "platform/DeviceFrame.h"
#include "platform/vxd/DeviceSocket.h"

using namespace devicetest;
using namespace waldr;

namespace {

Bytes Le32(std::uint32_t v) { return Le32Bytes(v); }

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// The result begins with the four-byte length word, so tests that call the body parser directly
// must skip those four bytes first.
Bytes Frame(std::uint32_t code, const Bytes& in, const Bytes& out) {
    return devlink::EncodeRequest(code, in.data(), in.size(), out.data(), out.size());
}

// Iterating the directory opens a descriptor of its own, which is counted too. That extra one is
// in each call's result alike, so two counts can be compared with each other, but a single count
// is not the exact number of descriptors in use.
std::size_t OpenDescriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

TEST(FrameParser, AcceptsExactlyTheConsistentBodies) {
    // The fixed seed repeats the same bodies on each run, so the case number in a failure message
    // is enough to find the body again.
    std::mt19937 rng(7);
    for (int i = 0; i < 3000; ++i) {
        // Sizes run from 0 to 47, so some bodies are shorter than the 12 bytes of header and
        // others leave room for buffers behind it.
        const std::size_t size = rng() % 48;
        // Heap block of exactly `size` bytes, so any read beyond it is caught under ASan.
        std::unique_ptr<std::uint8_t[]> body(new std::uint8_t[size]);
        for (std::size_t j = 0; j < size; ++j) body[j] = std::uint8_t(rng() % 4 == 0 ? rng() % 24 : rng());
        devlink::Request request;
        const bool ok = devlink::ParseRequestBody(body.get(), size, request);
        // The rule is worked out here independently of the parser: twelve header bytes plus both
        // buffer sizes must equal the body size, so sizes 3 and 5 fit only a body of 20. The size
        // check has to come first, since it keeps the two reads from touching bytes past a short
        // body. Widening to size_t before adding keeps the sum from wrapping where size_t has 64
        // bits.
        const bool consistent =
            size >= 12 && std::size_t(devlink::ReadLe32(&body[4])) + devlink::ReadLe32(&body[8]) + 12 == size;
        ASSERT_EQ(ok, consistent) << "case " << i;
        if (ok) {
            EXPECT_EQ(request.in.size() + request.out.size() + 12, size);
        }
        // The reply parser's verdict is ignored on purpose: random bytes have no expected answer
        // here, and the call is made only to see that it stays within the block.
        devlink::Reply reply;
        devlink::ParseReplyBody(body.get(), size, reply);
    }
}

TEST(FrameParser, RoundTripsAndRefusesBuffersOverTheLimit) {
    const Bytes in = {1, 2, 3}, out = {4, 5};
    // Three bytes in and two out give a body of 12 + 3 + 2 = 17 bytes, behind the length word.
    const Bytes frame = Frame(0x71060000, in, out);
    devlink::Request r;
    ASSERT_TRUE(devlink::ParseRequestBody(frame.data() + 4, frame.size() - 4, r));
    EXPECT_EQ(r.code, 0x71060000u);
    EXPECT_EQ(r.in, in);
    EXPECT_EQ(r.out, out);
    // Sizes whose sum wraps around 32 bits must not pass as consistent.
    const Bytes wrap = Concat({Le32(1), Le32(0xFFFFFFF8), Le32(8)});
    // 0xFFFFFFF8 + 8 is 2^32, which is 0 in 32 bits. Adding 12 would then match this body's 12
    // bytes exactly, so a parser that summed in 32 bits would accept it and go looking for almost
    // 4 GiB of input.
    EXPECT_FALSE(devlink::ParseRequestBody(wrap.data(), wrap.size(), r));
}

// One connection served by the real dispatcher; the test writes a byte stream
// and collects every reply until the daemon side ends.
class HostileStream : public ::testing::Test {
protected:
    // The baseline is taken after the driver's start, so descriptors opened by the start itself
    // are not counted as leaks.
    void SetUp() override {
        vxd::SendControlMessage(driver.Descriptor(), vxd::SYS_DYNAMIC_DEVICE_INIT);
        baseline = OpenDescriptors();
    }
    // Order matters: the event is closed while the driver still holds its handle, then the handle
    // is cleared, and only then are the descriptors counted. A test must close its own descriptors
    // before it ends, or they show up here as a leak.
    void TearDown() override {
        vxd::SendControlMessage(driver.Descriptor(), vxd::SYS_DYNAMIC_DEVICE_EXIT);
        vxd::CloseVxDHandle(driver.Requests().RequestEvent());
        driver.Requests().SetRequestEvent(0);
        EXPECT_EQ(OpenDescriptors(), baseline) << "descriptors leaked";
    }

    // Returns the replies (the open's reply first). `passFd` goes along with the first byte.
    std::vector<devlink::Reply> Serve(const Bytes& stream, int passFd = -1) {
        // The test keeps s[0] and the dispatcher gets s[1]. Both ends live in this process, so
        // whatever the serving side fails to close is visible to OpenDescriptors.
        int s[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s), 0);
        // The shutdown after serving is what gives the reader its end of stream. s[1] itself stays
        // open until the reader has been joined, so without the shutdown the reader would wait
        // forever.
        auto server = std::async(std::launch::async, [&] {
            vxd::ServeDeviceConnection(driver.Descriptor(), {CTL_SET_REQUEST_EVENT, CTL_SET_ANSWER_EVENT}, s[1],
                                       std::uint32_t(::getpid()), false);
            ::shutdown(s[1], SHUT_RDWR);
        });
        // Replies are drained while the stream is still being sent. If they were read only
        // afterwards, a full socket buffer could block the dispatcher on a reply and the test on
        // its send.
        auto reader = std::async(std::launch::async, [&] {
            Bytes all;
            std::uint8_t chunk[65536];
            for (ssize_t n; (n = ::read(s[0], chunk, sizeof chunk)) > 0;) all.insert(all.end(), chunk, chunk + n);
            return all;
        });
        // An empty stream sends nothing at all, so a `passFd` given with one would not be passed
        // either.
        if (!stream.empty()) devlink::SendAll(s[0], stream.data(), stream.size(), passFd);
        ::shutdown(s[0], SHUT_WR);
        // Only the write side has been shut: the dispatcher sees end of stream after the last
        // byte, while its replies can still be read. It then has 20 seconds to finish.
        EXPECT_EQ(server.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "connection hangs";
        server.get();
        const Bytes all = reader.get();
        ::close(s[0]);
        ::close(s[1]);
        std::vector<devlink::Reply> replies;
        // Each reply is a length word followed by its body, so a length of 12 moves `at` on by 16.
        // Fewer than four bytes left over end the loop.
        for (std::size_t at = 0; at + 4 <= all.size();) {
            const std::size_t len = devlink::ReadLe32(&all[at]);
            EXPECT_LE(at + 4 + len, all.size());
            devlink::Reply r;
            EXPECT_TRUE(devlink::ParseReplyBody(&all[at + 4], len, r));
            replies.push_back(r);
            at += 4 + len;
        }
        return replies;
    }

    Driver driver;
    // Descriptor count just after the driver's start, compared again in TearDown.
    std::size_t baseline = 0;
};

TEST_F(HostileStream, DamagedFramesGetAClearAnswerOrAClose) {
    // The input is all ones so that the interface version in the reply, checked at the end of the
    // loop, must have been written by the driver and not merely echoed.
    const Bytes version = Frame(CTL_GET_VERSION, Le32(0xFFFFFFFF), {});
    // The cases differ in whether the stream can go on. With a believable length word the bad body
    // can be skipped and the next frame is answered: 10 + 10 + 12 is 32, not 17, yet the version
    // frame behind it succeeds. An oversized length gets one status and the good frame after it
    // gets none. A stream that ends inside a frame gets no status.
    struct Case {
        const char* name;
        Bytes stream;
        std::vector<std::uint32_t> statuses;  // after the open's reply
    } cases[] = {
        {"nothing", {}, {}},
        {"half a length word", {7, 0}, {}},
        {"truncated body", Concat({Le32(100), Bytes(10, 1)}), {}},
        {"oversized length", Concat({Le32(0xFFFFFFFF), version}), {devlink::kStatusFrameTooLarge}},
        {"just over the limit",
         Concat({Le32(std::uint32_t(devlink::kMaxRequestBody + 1)), version}),
         {devlink::kStatusFrameTooLarge}},
        {"body shorter than a header, then a good frame",
         Concat({Le32(5), Bytes(5, 0), version}),
         {devlink::kStatusMalformedFrame, STATUS_SUCCESS}},
        {"sizes disagree with the length, then a good frame",
         Concat({Le32(17), Le32(CTL_GET_VERSION), Le32(10), Le32(10), Bytes(5, 0), version}),
         {devlink::kStatusMalformedFrame, STATUS_SUCCESS}},
        {"buffer over the limit",
         Concat({Le32(12 + 300000), Le32(0), Le32(300000), Le32(0), Bytes(300000, 0)}),
         {devlink::kStatusMalformedFrame}},
        {"short version buffer", Frame(CTL_GET_VERSION, {1, 2}, {}), {STATUS_INVALID_PARAMETER}},
    };
    for (const Case& c : cases) {
        const auto replies = Serve(c.stream);
        // This must stop the test, because the next line indexes the open's reply and the loop
        // below starts after it.
        ASSERT_GE(replies.size(), 1u) << c.name;
        EXPECT_EQ(replies[0].status, 0u) << c.name;
        std::vector<std::uint32_t> statuses;
        for (std::size_t i = 1; i < replies.size(); ++i) statuses.push_back(replies[i].status);
        EXPECT_EQ(statuses, c.statuses) << c.name;
        if (!statuses.empty() && statuses.back() == STATUS_SUCCESS) {
            EXPECT_EQ(replies.back().in, Le32(kInterfaceVersion));
        }
    }
}

TEST_F(HostileStream, OnlyAnEventfdBecomesAnEvent) {
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    // The read end of a pipe is a valid descriptor but not an eventfd, so the request is answered
    // while the driver's event stays 0.
    auto replies = Serve(Frame(CTL_SET_REQUEST_EVENT, Le32(1234), {}), pipeFds[0]);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[1].in, Le32(1234)) << "the caller's value comes back";
    EXPECT_EQ(driver.Requests().RequestEvent(), 0u);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);

    // Kept by the handle until it takes control, then the driver's.
    const int event = ::eventfd(0, EFD_CLOEXEC);
    // The descriptor travels with the first byte and so belongs to the first frame. Three replies
    // are due: the open's and one for each frame.
    replies =
        Serve(Concat({Frame(CTL_SET_REQUEST_EVENT, Le32(1234), {}), Frame(CTL_START_APP_CONTROL, {}, {})}), event);
    ::close(event);
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_NE(driver.Requests().RequestEvent(), 0u);
    // A descriptor sent with any other code is not kept.
    const int stray = ::eventfd(0, EFD_CLOEXEC);
    // The replies are not looked at; the check is the descriptor count in TearDown, which would be
    // one too high if the received copy were kept.
    Serve(Frame(CTL_FILTER_ON, Le32(1), {}), stray);
    ::close(stray);
}

TEST_F(HostileStream, RandomStreamsNeverCrashOrHang) {
    const std::uint32_t codes[] = {CTL_GET_VERSION,
                                   CTL_START_APP_CONTROL,
                                   CTL_STOP_APP_CONTROL,
                                   CTL_LOAD_FILTERS,
                                   CTL_FILTER_ON,
                                   CTL_FILTER_OFF,
                                   CTL_READ_LOG,
                                   CTL_READ_COUNTERS,
                                   CTL_READ_CONNECTIONS,
                                   CTL_READ_LOG_ADDRESSED,
                                   CTL_READ_CONNECTIONS_ADDRESSED,
                                   CTL_READ_PROCESS_IDENTITY,
                                   CTL_READ_HOST_NAMES,
                                   CTL_READ_REQUEST_WHOLE,
                                   CTL_SET_REQUEST_EVENT,
                                   CTL_SET_ANSWER_EVENT,
                                   CTL_READ_REQUEST,
                                   CTL_ANSWER_REQUEST,
                                   CTL_ANSWER_BY_RULES,
                                   CTL_LOAD_APP_TABLE,
                                   CTL_READ_APP_TABLE,
                                   CTL_CLEAR_APP_TABLE,
                                   CTL_SET_CLIENT_PROCESS,
                                   0,
                                   0xFFFFFFFF};
    std::mt19937 rng(2024);
    auto randomBytes = [&](std::size_t n) {
        Bytes b(n);
        for (auto& x : b) x = std::uint8_t(rng());
        return b;
    };
    for (int round = 0; round < 60; ++round) {
        Bytes stream;
        for (int f = 0; f < 8; ++f) {
            switch (rng() % 4) {
                case 0:  // well-formed frame with random buffers
                    stream = Concat({stream, Frame(codes[rng() % std::size(codes)], randomBytes(rng() % 64),
                                                   randomBytes(rng() % 64))});
                    break;
                case 1:  // well-formed header, lying sizes
                    stream = Concat({stream, Le32(12 + rng() % 40), Le32(codes[rng() % std::size(codes)]),
                                     Le32(rng() % 80), Le32(rng() % 80), randomBytes(rng() % 40)});
                    break;
                case 2:  // noise
                    stream = Concat({stream, randomBytes(rng() % 40)});
                    break;
                default:  // a frame cut short
                    Bytes frame = Frame(codes[rng() % std::size(codes)], randomBytes(rng() % 30), {});
                    frame.resize(rng() % frame.size());
                    stream = Concat({stream, frame});
            }
        }
        const auto replies = Serve(stream);
        ASSERT_GE(replies.size(), 1u) << "round " << round;
    }
}

}  // namespace
