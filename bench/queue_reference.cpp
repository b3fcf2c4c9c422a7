// The cheapest possible consumer of a netfilter queue: every packet is
// accepted at once, with the queue set up as waldr sets up its own (copy range
// 512, GSO, 16384 packets, dropping what does not fit, 8 MiB receive buffer). Measured through it, the network
// figures show what any queue path costs on this machine, apart from what
// waldr does with a packet.
//
//   queue_reference [QUEUE...]     runs until killed; a reader thread per queue
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

extern "C" {
#include <libnetfilter_queue/libnetfilter_queue.h>
}

namespace {

constexpr unsigned kAccept = 1;  // NF_ACCEPT

int AcceptPacket(nfq_q_handle* queue, nfgenmsg*, nfq_data* data, void*) {
    const nfqnl_msg_packet_hdr* header = nfq_get_msg_packet_hdr(data);
    return header ? nfq_set_verdict(queue, ntohl(header->packet_id), kAccept, 0, nullptr) : 0;
}

// Reads one queue until killed.
[[noreturn]] void Consume(std::uint16_t number) {
    nfq_handle* handle = nfq_open();
    nfq_q_handle* queue = handle ? nfq_create_queue(handle, number, AcceptPacket, nullptr) : nullptr;
    if (!queue) {
        std::fprintf(stderr, "queue_reference: queue %u is not available\n", unsigned(number));
        std::exit(1);
    }
    nfq_set_mode(queue, NFQNL_COPY_PACKET, 512);
    nfq_set_queue_flags(queue, NFQA_CFG_F_FAIL_OPEN | NFQA_CFG_F_GSO, NFQA_CFG_F_GSO);
    nfq_set_queue_maxlen(queue, 16384);
    nfnl_rcvbufsiz(nfq_nfnlh(handle), 8u << 20);
    std::vector<char> buffer(0x20000);
    for (;;) {
        const ssize_t n = recv(nfq_fd(handle), buffer.data(), buffer.size(), 0);
        if (n > 0) nfq_handle_packet(handle, buffer.data(), static_cast<int>(n));
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::uint16_t> queues;
    for (int i = 1; i < argc; ++i) queues.push_back(static_cast<std::uint16_t>(std::atoi(argv[i])));
    if (queues.empty()) queues.push_back(0);
    std::vector<std::thread> readers;
    for (std::size_t i = 1; i < queues.size(); ++i) readers.emplace_back(Consume, queues[i]);
    Consume(queues[0]);
}
