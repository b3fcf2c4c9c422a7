// One control call on the waldr device, for administrators and scripts:
// prints the status, the bytes returned and both buffers as the driver left them.
#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <vector>

#include <filesystem>
#include <mutex>

#include "app/AppAccess.h"
#include "driver/shared/AppTable.h"
#include "driver/shared/ControlCodes.h"
#include "driver/shared/DriverRecords.h"
#include "platform/ByteOrder.h"
#include "platform/ProgramFolder.h"
#include "platform/win32/Win32Device.h"
#include "store/TDM.h"
#include "tools/pavisectl/Command.h"
#include "tools/pavisectl/DeviceLink.h"
#include "tools/pavisectl/LogPrinter.h"

namespace {

using pavisectl::Bytes;
using pavisectl::CallResult;
using pavisectl::Hex;

// The map is built on the first call and then shared. A control code without an entry here can
// still be given by number through ParseCode.
const std::map<std::string, std::uint32_t>& CodeNames() {
    static const std::map<std::string, std::uint32_t> names = {
        {"CTL_GET_VERSION", waldr::CTL_GET_VERSION},
        {"CTL_START_APP_CONTROL", waldr::CTL_START_APP_CONTROL},
        {"CTL_STOP_APP_CONTROL", waldr::CTL_STOP_APP_CONTROL},
        {"CTL_QUERY_APP_CONTROL", waldr::CTL_QUERY_APP_CONTROL},
        {"CTL_LOAD_FILTERS", waldr::CTL_LOAD_FILTERS},
        {"CTL_FILTER_ON", waldr::CTL_FILTER_ON},
        {"CTL_FILTER_OFF", waldr::CTL_FILTER_OFF},
        {"CTL_READ_LOG", waldr::CTL_READ_LOG},
        {"CTL_READ_COUNTERS", waldr::CTL_READ_COUNTERS},
        {"CTL_READ_CONNECTIONS", waldr::CTL_READ_CONNECTIONS},
        {"CTL_SET_REQUEST_EVENT", waldr::CTL_SET_REQUEST_EVENT},
        {"CTL_SET_ANSWER_EVENT", waldr::CTL_SET_ANSWER_EVENT},
        {"CTL_READ_REQUEST", waldr::CTL_READ_REQUEST},
        {"CTL_ANSWER_REQUEST", waldr::CTL_ANSWER_REQUEST},
        {"CTL_ANSWER_BY_RULES", waldr::CTL_ANSWER_BY_RULES},
        {"CTL_LOAD_APP_TABLE", waldr::CTL_LOAD_APP_TABLE},
        {"CTL_READ_APP_TABLE", waldr::CTL_READ_APP_TABLE},
        {"CTL_CLEAR_APP_TABLE", waldr::CTL_CLEAR_APP_TABLE},
        {"CTL_SET_CLIENT_PROCESS", waldr::CTL_SET_CLIENT_PROCESS},
        {"CTL_READ_REQUEST_ADDRESS", waldr::CTL_READ_REQUEST_ADDRESS},
        {"CTL_READ_REQUEST_IDENTITY", waldr::CTL_READ_REQUEST_IDENTITY},
        {"CTL_READ_REQUEST_WHOLE", waldr::CTL_READ_REQUEST_WHOLE},
        {"CTL_READ_LOG_ADDRESSED", waldr::CTL_READ_LOG_ADDRESSED},
        {"CTL_READ_CONNECTIONS_ADDRESSED", waldr::CTL_READ_CONNECTIONS_ADDRESSED},
        {"CTL_READ_PROCESS_IDENTITY", waldr::CTL_READ_PROCESS_IDENTITY},
        {"CTL_READ_HOST_NAMES", waldr::CTL_READ_HOST_NAMES},
    };
    return names;
}

// Base 0 lets the prefix choose the notation: "0x10" is 16, "10" is 10 and "010" is 8. The end
// pointer catches trailing characters and errno a value too big for 64 bits. Empty text needs its
// own test, as it leaves neither sign, and the last test keeps the result within 32 bits.
std::uint32_t ParseNumber(const std::string& text, const char* what) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (text.empty() || *end || errno || v > 0xFFFFFFFFull)
        throw pavisectl::UsageError(std::string("bad ") + what + ": " + text);
    return std::uint32_t(v);
}

// Names are tried first and must match exactly; a misspelt one falls through to ParseNumber and is
// reported as a bad control code.
std::uint32_t ParseCode(const std::string& text) {
    auto it = CodeNames().find(text);
    return it != CodeNames().end() ? it->second : ParseNumber(text, "control code");
}

// Spaces and colons are dropped wherever they stand, so "01:0a ff" gives the three bytes 01, 0A
// and FF. Empty text gives an empty buffer.
Bytes ParseHex(const std::string& text) {
    Bytes out;
    std::string digits;
    for (char c : text)
        if (c != ' ' && c != ':') digits += c;
    if (digits.size() % 2) throw pavisectl::UsageError("hex input needs an even number of digits");
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        const std::string pair = digits.substr(i, 2);
        // The digits are checked here because stoul is more lenient: it would take "+1" as 1, and
        // "1g" as 1 by stopping at the g.
        if (pair.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            throw pavisectl::UsageError("bad hex input: " + text);
        out.push_back(std::uint8_t(std::stoul(pair, nullptr, 16)));
    }
    return out;
}

// Prints everything even for a refused call, since the buffers may be what the caller wants to
// see; the refusal shows in the status line and in exit status 1.
int PrintRaw(const CallResult& r) {
    char status[16];
    std::snprintf(status, sizeof status, "0x%08X", r.status);
    std::cout << "status=" << status << "\nreturned=" << r.returned << "\nin=" << Hex(r.in.data(), r.in.size())
              << "\nout=" << Hex(r.out.data(), r.out.size()) << "\n";
    return r.status == 0 ? 0 : 1;
}

// The DriverError is built only for its message and not thrown, so the shorthands end with exit
// status 1 and one line on standard error.
int Fail(const CallResult& r) {
    std::cerr << "pavisectl device: " << pavisectl::DriverError(r.status).what() << "\n";
    return 1;
}

// Opens a link for this one call and closes it when the statement ends. Commands that need several
// calls on one connection hold their own DeviceLink instead.
CallResult Call(std::uint32_t code, Bytes in, std::size_t outSize) {
    return pavisectl::DeviceLink().Call(code, std::move(in), outSize);
}

int LoadFilters(const std::string& file) {
    std::ifstream f(file, std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + file);
    Bytes table((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The table is moved into the call, so the count below is taken from the input buffer that
    // comes back in the result: 68 bytes of 34-byte records print loaded=2.
    const CallResult r = Call(waldr::CTL_LOAD_FILTERS, std::move(table), 0);
    if (r.status) return Fail(r);
    std::cout << "loaded=" << r.in.size() / waldr::kFilterRecordSize << "\n";
    return 0;
}

// Raw records as hex, or worded as the program's log words them.
int ReadLog(bool text) {
    pavisectl::DeviceLink device;
    // Reading empties the daemon's ring, so from here on this vector is the only copy of the
    // records.
    const auto records = device.ReadLog();
    if (text) {
        pavisectl::LogPrinter printer(platform::ProgramFolder(), "device", "");
        // Asked on the same link, for all records at once; names[i] belongs to records[i] and is
        // empty where no name is known.
        const auto names = device.RemoteHostNames(records);
        for (std::size_t i = 0; i < records.size(); ++i) printer.Print(records[i], names[i]);
        return 0;
    }
    std::cout << "records=" << records.size() << "\n";
    // Only the log record itself is dumped; the full addresses that came with it are left out of
    // the hex form.
    for (const auto& r : records)
        std::cout << Hex(reinterpret_cast<const std::uint8_t*>(&r.record), sizeof r.record) << "\n";
    return 0;
}

int ReadConnections() {
    pavisectl::DeviceLink device;
    const auto records = device.ReadConnections();
    // One name per row in the same order, which is what lets the loop below use a single index for
    // both.
    const auto names = device.RemoteHostNames(records);
    std::cout << "records=" << records.size() << "\n";
    for (std::size_t i = 0; i < records.size(); ++i)
        std::cout << pavisectl::ConnectionText(records[i], names[i]) << "\n";
    return 0;
}

// Each address as given, then the name looked up for it or "-".
int ReadHostNames(const std::vector<std::string>& texts) {
    // All texts are parsed before the device is opened, so one bad address ends the command
    // without a call.
    std::vector<waldr::Address16> addresses;
    for (const auto& text : texts) {
        waldr::Address16 a{};
        in_addr v4{};
        // IPv4 is tried first and converted, because the query takes 16-byte addresses for both
        // families. An IPv6 text fills the same 16 bytes directly.
        if (::inet_pton(AF_INET, text.c_str(), &v4) == 1)
            a = byteorder::MappedIpv4(v4.s_addr);
        else if (::inet_pton(AF_INET6, text.c_str(), a.data()) != 1)
            throw pavisectl::UsageError("not an address: " + text);
        addresses.push_back(a);
    }
    const auto names = pavisectl::DeviceLink().ReadHostNames(addresses);
    for (std::size_t i = 0; i < texts.size(); ++i)
        std::cout << texts[i] << " " << (names[i].empty() ? "-" : names[i]) << "\n";
    return 0;
}

// A range of 1000 to 1010 reads "1000-1010" and a list of 80 and 443 reads "list:80,443"; an empty
// list leaves just "list:". A port type other than 0, 1 or 2 is shown as "none".
std::string PortsText(const waldr::AppRule& r) {
    switch (r.portType) {
        case 0: return "any";
        case 1: return std::to_string(r.portStart) + "-" + std::to_string(r.portEnd);
        case 2: {
            std::string list = "list:";
            for (std::size_t i = 0; i < r.portList.size(); ++i) list += (i ? "," : "") + std::to_string(r.portList[i]);
            return list;
        }
        default: return "none";
    }
}

// Only 0 and 2 have words of their own; every other value is shown as "ask".
const char* ActionText(std::int32_t action) { return action == 0 ? "by-rule" : action == 2 ? "deny" : "ask"; }

// One line per rule the daemon decides by.
int ReadAppTable() {
    // The buffer is sized for the largest encoded table, so a single call is enough and no size
    // has to be asked for first.
    const CallResult r = Call(waldr::CTL_READ_APP_TABLE, {}, waldr::AppTable::kMaxEncodedSize);
    if (r.status) return Fail(r);
    // Zero bytes means that no table is loaded, which differs from a loaded table without rules;
    // that one goes on to print rules=0.
    if (r.returned == 0) {
        std::cout << "no application table: programs are judged only while a program answers\n";
        return 0;
    }
    std::string error;
    // Only the bytes the driver returned are decoded; the rest of the maximum-size buffer is not
    // part of the table.
    const auto table = waldr::AppTable::Decode({r.out.data(), r.returned}, error);
    if (!table) throw std::runtime_error("the daemon's application table does not read: " + error);
    std::cout << "rules=" << table->Size() << "\n";
    // The path is printed last, so one that contains spaces still runs plainly to the end of its
    // line.
    for (const waldr::AppRule& rule : table->Rules())
        std::cout << "action=" << ActionText(rule.actionWhenAccessNet) << " connect=" << rule.tcpConnect
                  << " listen=" << rule.tcpListen << " udp-send=" << rule.udpSend << " udp-receive=" << rule.udpReceive
                  << " ports=" << PortsText(rule) << " not-matched=" << (rule.actionWhenNotMatch == 1 ? "ask" : "deny")
                  << " path=" << rule.path << "\n";
    return 0;
}

// The application rules of a program folder, compiled as the program does.
int LoadAppTable(const std::string& folder) {
    // Checked before the store is opened on the folder, so a mistyped name gives a clear message.
    if (!std::filesystem::is_directory(folder)) throw std::runtime_error(folder + ": no such program folder");
    store::TDM dm(folder);
    std::recursive_mutex rulesLock;
    pavise::TModuleInfor modules;
    pavise::TAppAccess access(dm, rulesLock, modules);
    const auto bytes = access.CompileAppTable()->Encode();
    if (!bytes) throw std::runtime_error("the application rules do not fit the daemon's table");
    const CallResult r = Call(waldr::CTL_LOAD_APP_TABLE, *bytes, 0);
    if (r.status) return Fail(r);
    std::cout << "loaded=" << access.CompileAppTable()->Size() << "\n";
    return 0;
}

int ReadCounters() {
    const CallResult r = Call(waldr::CTL_READ_COUNTERS, {}, waldr::kTrafficCountersSize);
    if (r.status) return Fail(r);
    waldr::TrafficCounters c;
    // Copied rather than cast, so the struct does not depend on the alignment of the byte buffer.
    std::memcpy(&c, r.out.data(), sizeof c);
    std::cout << "tcp_sent=" << c.TcpSent << "\ntcp_received=" << c.TcpReceived << "\nudp_sent=" << c.UdpSent
              << "\nudp_received=" << c.UdpReceived << "\n";
    return 0;
}

// Sorts the arguments into option values and plain words, then takes the first word as a shorthand
// or, when none matches, as a control code. The result is the process exit status; wrong usage
// leaves as UsageError.
int Device(const pavisectl::Args& args) {
    std::vector<std::string> words;
    std::string inHex;
    // -1 stands for "not given" and keeps the length of the hex input, so that --in-size 0 can
    // still ask for an empty buffer.
    long inSize = -1;
    std::size_t outSize = 0;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Other words starting with dashes are not refused here but join the plain words. That is
        // how --text reaches read-log, while a misspelt option fails the word count later.
        const bool takesValue = a == "--device" || a == "--in" || a == "--in-size" || a == "--out";
        if (takesValue && i + 1 >= args.size()) throw pavisectl::UsageError(a + " needs a value");
        if (a == "--device")
            ::setenv("WALDR_DEVICE", args[++i].c_str(), 1);
        else if (a == "--in")
            inHex = args[++i];
        else if (a == "--in-size")
            inSize = ParseNumber(args[++i], "input size");
        else if (a == "--out")
            outSize = ParseNumber(args[++i], "output size");
        else
            words.push_back(a);
    }
    if (words.empty()) throw pavisectl::UsageError("expected a control code or a shorthand");
    const std::string& what = words[0];
    // The count includes the command word itself: "filter on" is two words.
    auto expect = [&](std::size_t n) {
        if (words.size() != n) throw pavisectl::UsageError("wrong number of arguments for " + what);
    };
    // The comma operator runs the count check first; it throws on a mismatch, so words[1] is read
    // only when it exists.
    if (what == "load-filters") return expect(2), LoadFilters(words[1]);
    if (what == "filter") {
        expect(2);
        if (words[1] != "on" && words[1] != "off") throw pavisectl::UsageError("filter on|off");
        const CallResult r = Call(words[1] == "on" ? waldr::CTL_FILTER_ON : waldr::CTL_FILTER_OFF, {}, 0);
        return r.status ? Fail(r) : 0;
    }
    if (what == "read-log") {
        // Two words are accepted only when the second is --text; "read-log other" goes to the
        // check for one word and is refused.
        const bool text = words.size() == 2 && words[1] == "--text";
        if (!text) expect(1);
        return ReadLog(text);
    }
    if (what == "read-connections") return expect(1), ReadConnections();
    if (what == "read-counters") return expect(1), ReadCounters();
    if (what == "read-app-table") return expect(1), ReadAppTable();
    if (what == "load-app-table") return expect(2), LoadAppTable(words[1]);
    if (what == "clear-app-table") {
        expect(1);
        const CallResult r = Call(waldr::CTL_CLEAR_APP_TABLE, {}, 0);
        return r.status ? Fail(r) : 0;
    }
    if (what == "read-host-names") {
        if (words.size() < 2) throw pavisectl::UsageError("read-host-names ADDRESS...");
        return ReadHostNames({words.begin() + 1, words.end()});
    }

    expect(1);
    Bytes in = ParseHex(inHex);
    // Pads with zero bytes or cuts: --in 0102 with --in-size 4 sends 01 02 00 00, and with
    // --in-size 1 sends only 01.
    if (inSize >= 0) in.resize(std::size_t(inSize), 0);
    // The code is parsed as an argument of Call, so a bad one is refused before the device is
    // opened.
    return PrintRaw(Call(ParseCode(what), std::move(in), outSize));
}

// Constructing this object stores the command in the shared table; nothing else in the file refers
// to Device, so the command exists only through it.
pavisectl::RegisterCommand reg(
    "device",
    "device [--device PATH] CODE [--in HEX] [--in-size N] [--out N]\n"
    "  pavisectl device [--device PATH] load-filters FILE | filter on|off | read-log [--text] | "
    "read-connections | read-counters | read-host-names ADDRESS... | read-app-table | "
    "load-app-table PROGRAMFOLDER | clear-app-table\n"
    "  (read-log empties the daemon's log ring; --text words the records as the program's log does;\n"
    "  load-app-table compiles the folder's application rules as the program does; clear-app-table\n"
    "  ends per-program control once no program answers)",
    Device);

}  // namespace
