// The application rules as the daemon judges them: what the program's rule
// table says of each program, compiled into a table both sides decide by
// with the same code, and its byte form for the device and the state folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace waldr {

// Results of a decision besides a rule's own nActionWhenNotMatch value,
// which is returned unchanged when it is not "ask".
enum : int { kDecisionAnswered = 0, kDecisionAskUser = 1, kDecisionDenied = 2 };

// The values of one rule as the rule table stores them; values outside the
// documented ranges are kept as they are and decide as documented.
struct AppRule {
    std::string path;                      // the program's identity, UTF-8
    std::int32_t actionWhenAccessNet = 1;  // 0 by the conditions, 2 deny, anything else ask
    bool tcpConnect = false, tcpListen = false, udpSend = false, udpReceive = false;
    std::int32_t portType = 0;  // 0 any port, 1 range, 2 list, anything else no port
    std::uint16_t portStart = 0, portEnd = 0;
    std::vector<std::uint16_t> portList;
    std::int32_t actionWhenNotMatch = 1;  // 1 ask, anything else deny
    bool operator==(const AppRule&) const = default;
};

struct AppDecision {
    int result = kDecisionAskUser;  // kDecisionAnswered, kDecisionAskUser, or a denying value
    bool allowed = false;
    bool NeedsUser() const { return result == kDecisionAskUser; }
};

// The decision for `operation` to `port` by `rule`; no rule asks the user.
AppDecision DecideByRule(const AppRule* rule, std::uint32_t operation, std::uint16_t port);

class AppTable {
public:
    // The device carries at most 256 KiB a call; the rule count is bounded too.
    static constexpr std::size_t kMaxEncodedSize = 256 * 1024;
    static constexpr std::size_t kMaxRules = 8192;
    static constexpr std::size_t kMaxPathLength = 4095;
    static constexpr std::size_t kMaxListedPorts = 16;
    static constexpr std::uint32_t kVersion = 1;

    // A later rule of the same path replaces the earlier one. False when the
    // rule cannot be carried (empty path, too long, a NUL in it, too many
    // listed ports, too many rules).
    bool Add(AppRule rule);
    const AppRule* Find(std::string_view path) const;
    AppDecision Decide(std::string_view path, std::uint32_t operation, std::uint16_t port) const;
    std::size_t Size() const { return rules_.size(); }
    const std::vector<AppRule>& Rules() const { return rules_; }

    // Little-endian, no padding: "PVAT", u32 version, u32 rule count, u32
    // zero; then per rule: u16 path length, i32 nActionWhenAccessNet, u8
    // rights (1 connect, 2 listen, 4 UDP send, 8 UDP receive), i32 port type,
    // u16 range start, u16 range end, u8 listed ports n, n × u16 ports, i32
    // nActionWhenNotMatch, the path's bytes. nullopt when the table would
    // exceed kMaxEncodedSize.
    std::optional<std::vector<std::uint8_t>> Encode() const;
    // The whole table or nothing: nullopt with `error` for a wrong marker or
    // version, a count or size past the bounds, a record cut off or malformed,
    // a path twice, or bytes after the last record.
    static std::optional<AppTable> Decode(std::span<const std::uint8_t> bytes, std::string& error);

private:
    std::vector<AppRule> rules_;
    std::unordered_map<std::string, std::size_t> index_;  // path → rules_ position
};

}  // namespace waldr
