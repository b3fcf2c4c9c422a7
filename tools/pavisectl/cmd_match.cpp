// pavisectl match: judges frames with the packet filter as the daemon would,
// from a hex frame or a capture file, and prints each verdict and its log.
#include <pcap/pcap.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "driver/PacketFilter.h"
#include "platform/ProgramFolder.h"
#include "tools/pavisectl/Command.h"
#include "tools/pavisectl/LogPrinter.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Address objects listening on a port, in the order given on the command line.
class ListedPorts : public waldr::AuthorisedPortSource {
public:
    struct Entry {
        std::uint8_t protocol;
        std::uint16_t port;
        bool denied;
    };
    std::vector<Entry> entries;

    // The first entry for the protocol and port decides, so tcp:80:denied followed by tcp:80
    // leaves the port denied. A port that is not listed gets the same answer as a denied one.
    bool IsAuthorisedPort(std::uint8_t protocol, std::uint16_t port) const override {
        for (const Entry& e : entries)
            if (e.protocol == protocol && e.port == port) return !e.denied;
        return false;
    }
};

// For "tcp:80:denied" the first colon splits off "tcp", the second cuts the rest down to "80" and
// sets denied, giving protocol 6, port 80. Without the suffix the port counts as authorised.
ListedPorts::Entry ParseAuthorised(const std::string& text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos) throw pavisectl::UsageError("--authorised wants tcp:PORT or udp:PORT[:denied]");
    const std::string protocol = text.substr(0, colon);
    std::string rest = text.substr(colon + 1);
    bool denied = false;
    if (const std::size_t second = rest.find(':'); second != std::string::npos) {
        if (rest.substr(second + 1) != "denied")
            throw pavisectl::UsageError("unknown authorised-port state in '" + text + "'");
        denied = true;
        rest.resize(second);
    }
    if (protocol != "tcp" && protocol != "udp") throw pavisectl::UsageError("unknown protocol in '" + text + "'");
    std::size_t used = 0;
    unsigned long port = 0;
    try {
        port = std::stoul(rest, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    // One test covers every bad number: stoul threw (used is 0), trailing characters remain ("80x"
    // uses 2 of 3), or the value exceeds 16 bits. A text like "-1" wraps to a huge value and fails
    // the range test.
    if (used == 0 || used != rest.size() || port > 65535) throw pavisectl::UsageError("bad port in '" + text + "'");
    // 6 and 17 are the IP protocol numbers of TCP and UDP.
    return {std::uint8_t(protocol == "tcp" ? 6 : 17), std::uint16_t(port), denied};
}

// Works digit by digit: high holds the first half of a byte, or -1 between bytes. For "4a" it
// keeps 4, then pushes 4 << 4 | 10, which is 0x4A. Separators are skipped wherever they stand,
// even between the two digits of a byte.
Bytes ParseHex(const std::string& text) {
    Bytes out;
    int high = -1;
    for (char c : text) {
        // The cast matters because the character functions are undefined for negative char values.
        if (std::isspace(static_cast<unsigned char>(c)) || c == ':' || c == '-') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            throw pavisectl::UsageError("--frame wants hexadecimal bytes");
        const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(std::uint8_t(high << 4 | v));
            high = -1;
        }
    }
    if (high >= 0) throw pavisectl::UsageError("--frame has an odd number of hex digits");
    return out;
}

Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Turns a captured packet into the Ethernet frame the matcher expects: links
// without an Ethernet header get one carrying their network protocol.
bool ToEthernet(int linkType, const std::uint8_t* data, std::size_t size, Bytes& frame) {
    // Builds a 14-byte header with zeroed addresses and the protocol in bytes 12 and 13, high byte
    // first, then appends the packet from skip onward. 0x0800 becomes 08 00.
    auto withEtherType = [&](std::uint16_t etherType, std::size_t skip) {
        if (size < skip) return false;
        frame.assign(14, 0);
        frame[12] = std::uint8_t(etherType >> 8);
        frame[13] = std::uint8_t(etherType);
        frame.insert(frame.end(), data + skip, data + size);
        return true;
    };
    switch (linkType) {
        case DLT_EN10MB: frame.assign(data, data + size); return true;
        case DLT_RAW:
        case DLT_IPV4: return withEtherType(waldr::kEtherTypeIPv4, 0);
        // The cooked Linux header is 16 bytes long with the protocol in its last two. The size
        // test must come first, since data[14] and data[15] are read to build the argument.
        case DLT_LINUX_SLL: return size >= 16 && withEtherType(std::uint16_t(data[14] << 8 | data[15]), 16);
        default: return false;
    }
}

std::vector<Bytes> ReadCapture(const std::string& path) {
    char error[PCAP_ERRBUF_SIZE] = {};
    // pcap_close runs on every way out, including the throws below. A failed open leaves a null
    // pointer, for which the deleter is not called, and its reason in error.
    std::unique_ptr<pcap_t, decltype(&pcap_close)> capture(pcap_open_offline(path.c_str(), error), &pcap_close);
    if (!capture) throw std::runtime_error(error);
    const int linkType = pcap_datalink(capture.get());
    std::vector<Bytes> frames;
    pcap_pkthdr* header = nullptr;
    const std::uint8_t* data = nullptr;
    int status;
    // A result of 1 means a packet was read; the end of the file and an error both leave the loop
    // and are told apart afterwards. libpcap may reuse data on the next call, so each packet is
    // copied into its own frame.
    while ((status = pcap_next_ex(capture.get(), &header, &data)) == 1) {
        Bytes frame;
        // caplen is the number of bytes stored in the capture, which can be less than the packet
        // had on the wire.
        if (!ToEthernet(linkType, data, header->caplen, frame))
            throw std::runtime_error(path + ": unsupported link type " + std::to_string(linkType));
        frames.push_back(std::move(frame));
    }
    if (status == PCAP_ERROR) throw std::runtime_error(path + ": " + pcap_geterr(capture.get()));
    return frames;
}

// Checks all options before reading a file, then prepares one filter and runs every frame through
// it in order. The filter is not reset between frames.
int RunMatch(const pavisectl::Args& args) {
    std::string filters, hex, pcap, direction, time;
    fs::path programDir;
    ListedPorts ports;
    for (std::size_t i = 0; i < args.size(); ++i) {
        // Returns the word after the current option and moves the loop index onto it, so the
        // loop's own ++i then reaches the next option. When it throws, i still points at the
        // option to be named.
        auto value = [&]() -> const std::string& {
            if (i + 1 >= args.size()) throw pavisectl::UsageError(args[i] + " needs a value");
            return args[++i];
        };
        if (args[i] == "--filters")
            filters = value();
        else if (args[i] == "--frame")
            hex = value();
        else if (args[i] == "--pcap")
            pcap = value();
        else if (args[i] == "--direction")
            direction = value();
        else if (args[i] == "--authorised")
            ports.entries.push_back(ParseAuthorised(value()));
        else if (args[i] == "--dir")
            programDir = value();
        else if (args[i] == "--time")
            time = value();
        else
            throw pavisectl::UsageError("unknown option " + args[i]);
    }
    // The two empty() results are equal when both or neither of --frame and --pcap were given, so
    // exactly one is accepted.
    if (filters.empty() || hex.empty() == pcap.empty())
        throw pavisectl::UsageError("give --filters and one of --frame, --pcap");
    if (direction != "in" && direction != "out") throw pavisectl::UsageError("--direction is in or out");
    if (programDir.empty()) programDir = platform::ProgramFolder();

    const Bytes table = ReadFile(filters);
    auto filter = std::make_unique<waldr::PacketFilter>();
    filter->Reset();
    filter->Load(table.data(), table.size());
    // The filter is handed a pointer to ports, which must outlive it; ports is declared earlier
    // and so destroyed later.
    filter->SetAuthorisedPorts(&ports);
    filter->SetEnabled(true);

    // A single hex frame becomes a list of one, so the loop below serves both sources.
    const std::vector<Bytes> frames = pcap.empty() ? std::vector<Bytes>{ParseHex(hex)} : ReadCapture(pcap);

    pavisectl::LogPrinter logText(programDir, "match", time);

    const std::uint8_t dir = direction == "in" ? waldr::kDirReceive : waldr::kDirSend;
    std::uint8_t log[waldr::kLogReadBufferSize];
    for (const Bytes& frame : frames) {
        const std::uint8_t verdict = filter->Match(frame.data(), frame.size(), dir);
        // Read straight after each Match so that the count and the lines printed go with that
        // frame's verdict. With 34-byte records, 68 bytes give logs=2.
        const std::size_t bytes = filter->ReadLog(log, sizeof log);
        // The cast to int prints the verdict as a number; a uint8_t would be written as a
        // character.
        std::cout << "verdict=" << int(verdict) << " logs=" << bytes / waldr::kFilterRecordSize << "\n";
        logText.Print(log, bytes);
    }
    return 0;
}

pavisectl::RegisterCommand reg("match",
                               "match --filters FILE (--frame HEX | --pcap FILE) --direction in|out "
                               "[--authorised tcp|udp:PORT[:denied]]... [--dir PROGRAMFOLDER] [--time TEXT]   "
                               "(verdict and log lines per frame; port names from PROGRAMFOLDER/Protocol.dat)",
                               RunMatch);

}  // namespace
