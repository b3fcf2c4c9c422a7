/*
 * Finds ICMP echo sockets by parsing the kernel's text tables under /proc/net. Each query reads
 * the table afresh through ReadTable, and PingSocketsIn turns its rows into entries holding only
 * protocol, family, port, uid and inode; the addresses keep their defaults.
 */
#include "platform/socketmon/PingSockets.h"

#include <netinet/in.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace socketmon {

namespace {

// Succeeds only when the whole text is a number that fits T, so trailing characters, an empty text
// or an overflow all fail.
template <class T>
bool Number(std::string_view text, T& value, int base) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return ec == std::errc() && end == text.data() + text.size();
}

// The words are views into `line` and must not outlive its text.
std::vector<std::string_view> Words(std::string_view line) {
    std::vector<std::string_view> words;
    for (std::size_t at = 0; at < line.size();) {
        const std::size_t start = line.find_first_not_of(' ', at);
        if (start == std::string_view::npos) break;
        const std::size_t end = std::min(line.find(' ', start), line.size());
        words.push_back(line.substr(start, end - start));
        at = end;
    }
    return words;
}

}  // namespace

// Lines: "sl: local rem st tx:rx tr:when retrnsmt uid timeout inode ...",
// local as HEXADDRESS:HEXPORT, the port the echo identifier.
std::vector<SocketEntry> PingSocketsIn(std::string_view table, bool ipv6) {
    std::vector<SocketEntry> sockets;
    // Starting at the first newline skips the heading row. A last row without a newline still
    // counts, since its end falls back to the table's size.
    for (std::size_t at = table.find('\n'); at != std::string_view::npos && at < table.size();) {
        const std::size_t end = std::min(table.find('\n', at + 1), table.size());
        const auto words = Words(table.substr(at + 1, end - at - 1));
        at = end;
        if (words.size() < 10) continue;
        const std::size_t colon = words[1].rfind(':');
        SocketEntry e;
        // A local field ending in ":04D2" gives port 1234. Rows without an inode are skipped.
        if (colon == std::string_view::npos || !Number(words[1].substr(colon + 1), e.localPort, 16) ||
            !Number(words[7], e.uid, 10) || !Number(words[9], e.inode, 10) || e.inode == 0)
            continue;
        e.protocol = std::uint8_t(ipv6 ? int(IPPROTO_ICMPV6) : int(IPPROTO_ICMP));
        e.ipv6 = ipv6;
        sockets.push_back(e);
    }
    return sockets;
}

namespace {

std::vector<SocketEntry> ReadTable(bool ipv6) {
    std::ifstream in(ipv6 ? "/proc/net/icmp6" : "/proc/net/icmp");
    // A table that cannot be opened counts as one without sockets.
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    return PingSocketsIn(text.str(), ipv6);
}

}  // namespace

std::optional<SocketEntry> FindPingSocket(bool ipv6, std::uint16_t id) {
    // The first row with the identifier wins; its address is not compared.
    for (const SocketEntry& e : ReadTable(ipv6))
        if (e.localPort == id) return e;
    return std::nullopt;
}

std::vector<SocketEntry> PingSockets() {
    std::vector<SocketEntry> all = ReadTable(false);
    const std::vector<SocketEntry> six = ReadTable(true);
    all.insert(all.end(), six.begin(), six.end());
    return all;
}

}  // namespace socketmon
