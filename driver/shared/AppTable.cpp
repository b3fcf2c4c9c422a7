/*
 * Decides whether a program's network operation is allowed, denied or put to the user, and
 * converts the table of rules to and from bytes. A decision looks the path up in the index, takes
 * the rule at that position and passes it to DecideByRule, which also works without a table.
 * Encode and Decode mirror each other field by field, so a change to one layout has to be made in
 * both. Decode builds its table through Add, so decoded and hand-built tables keep the same
 * limits.
 */
#include "driver/shared/AppTable.h"

#include <algorithm>
#include <cstring>

#include "driver/shared/DriverRecords.h"
#include "platform/ByteOrder.h"

namespace waldr {

namespace {

constexpr char kMarker[4] = {'P', 'V', 'A', 'T'};
constexpr std::size_t kHeaderSize = 16;
// Path length, action, rights, port type, range, list count, not-matched action.
constexpr std::size_t kFixedRecordSize = 2 + 4 + 1 + 4 + 2 + 2 + 1 + 4;
// These bits are part of the byte form, so renumbering them changes what stored tables mean.
enum : std::uint8_t { kRightConnect = 1, kRightListen = 2, kRightUdpSend = 4, kRightUdpReceive = 8 };

// Both range ends are included: 80 to 90 admits 80 and 90, and a start above the end admits
// nothing. An empty list admits no port either.
bool PortAllowed(const AppRule& rule, std::uint16_t port) {
    switch (rule.portType) {
        case 0: return true;
        case 1: return rule.portStart <= port && port <= rule.portEnd;
        case 2: return std::find(rule.portList.begin(), rule.portList.end(), port) != rule.portList.end();
        default: return false;
    }
}

// The port conditions apply to TCP connect and send only, which share the one tcpConnect right.
// Listening and UDP depend on their flag alone, whatever the port, and an unknown operation is not
// allowed.
bool RuleAllows(const AppRule& rule, std::uint32_t operation, std::uint16_t port) {
    switch (operation) {
        case kOpTcpConnect:
        case kOpTcpSend: return rule.tcpConnect && PortAllowed(rule, port);
        case kOpTcpListen: return rule.tcpListen;
        case kOpUdpSend: return rule.udpSend;
        case kOpUdpReceive: return rule.udpReceive;
        default: return false;
    }
}

// Add and ReadRule both test with this. Its limits are also what lets Encode narrow the path
// length to 16 bits and the port count to 8 without losing anything.
bool Carriable(const AppRule& rule) {
    return !rule.path.empty() && rule.path.size() <= AppTable::kMaxPathLength &&
           rule.path.find('\0') == std::string::npos && rule.portList.size() <= AppTable::kMaxListedPorts;
}

class Writer {
public:
    void Bytes(const void* p, std::size_t n) {
        const auto* b = static_cast<const std::uint8_t*>(p);
        out.insert(out.end(), b, b + n);
    }
    void U8(std::uint8_t v) { out.push_back(v); }
    void U16(std::uint16_t v) { byteorder::AppendLe(out, v); }
    void U32(std::uint32_t v) { byteorder::AppendLe(out, v); }
    std::vector<std::uint8_t> out;
};

// The read methods check no bounds themselves, so a caller must ask Has for the bytes first. While
// that is kept, at_ stays within the span and the unsigned subtraction in Has and Left cannot
// wrap.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    bool Has(std::size_t n) const { return bytes_.size() - at_ >= n; }
    std::size_t Left() const { return bytes_.size() - at_; }
    std::uint8_t U8() { return bytes_[at_++]; }
    std::uint16_t U16() { return Next<std::uint16_t>(); }
    std::uint32_t U32() { return Next<std::uint32_t>(); }
    std::string Text(std::size_t n) {
        std::string s(reinterpret_cast<const char*>(bytes_.data() + at_), n);
        at_ += n;
        return s;
    }

private:
    template <typename T>
    T Next() {
        const T v = byteorder::ReadLe<T>(bytes_.data() + at_);
        at_ += sizeof(T);
        return v;
    }

    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
};

// Checks the size twice: first for the fixed 20 bytes, then, once the lengths are known, for the
// variable rest. On failure the reader is left mid-record, so the caller has to give up the whole
// table.
std::optional<AppRule> ReadRule(Reader& in, std::string& error) {
    if (!in.Has(kFixedRecordSize)) {
        error = "a rule is cut off";
        return std::nullopt;
    }
    AppRule rule;
    const std::size_t pathLength = in.U16();
    rule.actionWhenAccessNet = std::int32_t(in.U32());
    const std::uint8_t rights = in.U8();
    rule.portType = std::int32_t(in.U32());
    rule.portStart = in.U16();
    rule.portEnd = in.U16();
    const std::size_t listed = in.U8();
    // Bits above the four known ones are refused rather than dropped; 0x10, for instance, fails
    // here.
    if (rights & ~0x0F) {
        error = "a rule has unknown rights";
        return std::nullopt;
    }
    // 16 of the 20 fixed bytes are read by now, so the 4 stands for the not-matched action that
    // follows the ports. With 2 ports and a 10-byte path, 18 bytes must remain.
    if (listed > AppTable::kMaxListedPorts || !in.Has(listed * 2 + 4 + pathLength)) {
        error = "a rule is cut off or lists too many ports";
        return std::nullopt;
    }
    for (std::size_t i = 0; i < listed; ++i) rule.portList.push_back(in.U16());
    rule.actionWhenNotMatch = std::int32_t(in.U32());
    rule.path = in.Text(pathLength);
    rule.tcpConnect = rights & kRightConnect;
    rule.tcpListen = rights & kRightListen;
    rule.udpSend = rights & kRightUdpSend;
    rule.udpReceive = rights & kRightUdpReceive;
    if (!Carriable(rule)) {
        error = "a rule's path is empty, too long or holds a NUL";
        return std::nullopt;
    }
    return rule;
}

}  // namespace

// A rule that applies but does not match hands back its own actionWhenNotMatch: 1 equals
// kDecisionAskUser and so asks. A value of 0 equals kDecisionAnswered, with allowed false, so
// callers have to read allowed as well as result.
AppDecision DecideByRule(const AppRule* rule, std::uint32_t operation, std::uint16_t port) {
    if (!rule) return {kDecisionAskUser, false};
    switch (rule->actionWhenAccessNet) {
        case 0:
            if (RuleAllows(*rule, operation, port)) return {kDecisionAnswered, true};
            return {rule->actionWhenNotMatch, false};
        case 2: return {kDecisionDenied, false};
        default: return {kDecisionAskUser, false};
    }
}

bool AppTable::Add(AppRule rule) {
    if (!Carriable(rule)) return false;
    // Replacing keeps the position, so the index stays right and the encoded order does not
    // change. It comes before the limit check, so a full table still takes new versions of its
    // rules.
    if (const auto it = index_.find(rule.path); it != index_.end()) {
        rules_[it->second] = std::move(rule);
        return true;
    }
    if (rules_.size() >= kMaxRules) return false;
    // The index copies the path before the rule is moved away, and the size before the push is the
    // new rule's position.
    index_.emplace(rule.path, rules_.size());
    rules_.push_back(std::move(rule));
    return true;
}

// The pointer refers into rules_, so a later Add may leave it dangling or change the rule behind
// it.
const AppRule* AppTable::Find(std::string_view path) const {
    const auto it = index_.find(std::string(path));
    return it == index_.end() ? nullptr : &rules_[it->second];
}

AppDecision AppTable::Decide(std::string_view path, std::uint32_t operation, std::uint16_t port) const {
    return DecideByRule(Find(path), operation, port);
}

std::optional<std::vector<std::uint8_t>> AppTable::Encode() const {
    Writer w;
    w.Bytes(kMarker, sizeof kMarker);
    w.U32(kVersion);
    w.U32(std::uint32_t(rules_.size()));
    w.U32(0);
    for (const AppRule& rule : rules_) {
        w.U16(std::uint16_t(rule.path.size()));
        w.U32(std::uint32_t(rule.actionWhenAccessNet));
        w.U8(std::uint8_t((rule.tcpConnect ? kRightConnect : 0) | (rule.tcpListen ? kRightListen : 0) |
                          (rule.udpSend ? kRightUdpSend : 0) | (rule.udpReceive ? kRightUdpReceive : 0)));
        w.U32(std::uint32_t(rule.portType));
        w.U16(rule.portStart);
        w.U16(rule.portEnd);
        w.U8(std::uint8_t(rule.portList.size()));
        for (std::uint16_t port : rule.portList) w.U16(port);
        w.U32(std::uint32_t(rule.actionWhenNotMatch));
        w.Bytes(rule.path.data(), rule.path.size());
        // Checked after each rule, so the buffer outgrows the limit by one record at most before
        // the encoding is abandoned.
        if (w.out.size() > kMaxEncodedSize) return std::nullopt;
    }
    return std::move(w.out);
}

std::optional<AppTable> AppTable::Decode(std::span<const std::uint8_t> bytes, std::string& error) {
    if (bytes.size() > kMaxEncodedSize) {
        error = "the table is larger than " + std::to_string(kMaxEncodedSize) + " bytes";
        return std::nullopt;
    }
    Reader in(bytes);
    // The size test has to come first, as memcmp would otherwise read past a short input.
    if (!in.Has(kHeaderSize) || std::memcmp(bytes.data(), kMarker, sizeof kMarker) != 0) {
        error = "not an application table";
        return std::nullopt;
    }
    in.Text(sizeof kMarker);
    // The declarators are evaluated from left to right, which matches the order of the fields in
    // the header.
    const std::uint32_t version = in.U32(), count = in.U32(), reserved = in.U32();
    if (version != kVersion || reserved != 0) {
        error = "an application table of version " + std::to_string(version) + " (this daemon reads " +
                std::to_string(kVersion) + ")";
        return std::nullopt;
    }
    if (count > kMaxRules) {
        error = "more than " + std::to_string(kMaxRules) + " rules";
        return std::nullopt;
    }
    AppTable table;
    for (std::uint32_t i = 0; i < count; ++i) {
        auto rule = ReadRule(in, error);
        if (!rule) return std::nullopt;
        // Add would quietly replace the earlier rule, so a repeated path has to be caught before
        // it.
        if (table.Find(rule->path)) {
            error = "a program has two rules";
            return std::nullopt;
        }
        // The result can be ignored: ReadRule has applied Carriable, and count was held to
        // kMaxRules above.
        table.Add(std::move(*rule));
    }
    if (in.Left() != 0) {
        error = "bytes after the last rule";
        return std::nullopt;
    }
    return table;
}

}  // namespace waldr
