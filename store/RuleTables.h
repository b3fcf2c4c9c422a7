// Field lists of the rule tables and the rules that go with their fields.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/MemData.h"

namespace store {

// X(member suffix, field name, type, size) in stored order. The member suffix
// names the field object of tblAppRules (two of them differ from the field).
#define PAVISE_APP_RULE_FIELDS(X)                               \
    X(cAppName, "cAppName", ftString, 40)                       \
    X(cAppModuleName, "cAppModuleName", ftString, 250)          \
    X(cAppDesc, "cAppDesc", ftString, 50)                       \
    X(cAppVer, "cAppVer", ftString, 10)                         \
    X(nLength, "nLength", ftInteger, 0)                         \
    X(cMD5ChkSum, "cMD5ChkSum", ftString, 16)                   \
    X(bTCPConnect, "bTCPConnect", ftBoolean, 0)                 \
    X(bTCPListen, "bTCPListen", ftBoolean, 0)                   \
    X(bUDPSend, "bUDPSend", ftBoolean, 0)                       \
    X(bUDPReceive, "bUDPReceive", ftBoolean, 0)                 \
    X(nTCPConnectPortType, "nTCPConnectPortType", ftInteger, 0) \
    X(nTCPConnectPortStart, "nTCPConnectPortStart", ftWord, 0)  \
    X(nTCPConnectPortEnd, "nTCPConnectPortEnd", ftWord, 0)      \
    X(mTCPPortList, "mTCPConnectPortList", ftString, 20)        \
    X(cDesc, "cDesc", ftMemo, 0)                                \
    X(nnActionWhenNotMatch, "nActionWhenNotMatch", ftWord, 0)   \
    X(nActionWhenAccessNet, "nActionWhenAccessNet", ftWord, 0)

#define PAVISE_IP_RULE_FIELDS(X)                  \
    X(Name, "Name", ftString, 50)                 \
    X(FilterDesc, "FilterDesc", ftString, 250)    \
    X(OrderID, "OrderID", ftString, 20)           \
    X(RemoteIPType, "RemoteIPType", ftInteger, 0) \
    X(RemoteIP, "RemoteIP", ftString, 15)         \
    X(RemoteIPMask, "RemoteIPMask", ftString, 15) \
    X(RemotePort, "RemotePort", ftInteger, 0)     \
    X(RemotePort2, "RemotePort2", ftInteger, 0)   \
    X(LocalPort, "LocalPort", ftInteger, 0)       \
    X(LocalPort2, "LocalPort2", ftInteger, 0)     \
    X(EtherType, "EtherType", ftInteger, 0)       \
    X(ProtocolOnIP, "ProtocolOnIP", ftInteger, 0) \
    X(TCPFlags, "TCPFlags", ftInteger, 0)         \
    X(ICMPType, "ICMPType", ftInteger, 0)         \
    X(ICMPCode, "ICMPCode", ftInteger, 0)         \
    X(FilterAction, "FilterAction", ftInteger, 0) \
    X(AlertType, "AlertType", ftInteger, 0)       \
    X(Direction, "Direction", ftInteger, 0)       \
    X(Priority, "Priority", ftInteger, 0)         \
    X(Use, "Use", ftSmallint, 0)                  \
    X(High, "High", ftBoolean, 0)                 \
    X(Middle, "Middle", ftBoolean, 0)             \
    X(Low, "Low", ftBoolean, 0)

// Security levels: low, middle and high use the default IP rules flagged High,
// Middle or Low; custom uses the user's IP rules whose Use is 1.
enum TSaftyLevel : std::uint8_t { slLow = 0, slMiddle = 1, slHigh = 2, slCustom = 3, slNoSet = 4 };

// Coded values of the rule fields.
enum TPortType : std::int32_t { ptAnyPort = 0, ptPortRange = 1, ptPortList = 2 };
enum TActionWhenNotMatch : std::int32_t { anmAsk = 1, anmForbid = 2 };
enum TActionWhenAccessNet : std::int32_t { aanPermit = 0, aanAsk = 1, aanDeny = 2 };
enum TRemoteIPType : std::int32_t { ritAny = 0, ritLocalNet = 1, ritAddress = 2, ritNetwork = 3 };
enum TFilterAction : std::int32_t { faBlock = 0, faPass = 1, faContinue = 2 };
enum TDirection : std::int32_t { drReceive = 0, drSend = 1, drBoth = 2 };
enum TAlertFlags : std::int32_t { atLog = 0x01, atAlert = 0x04, atSound = 0x08 };
enum TTCPFlags : std::int32_t { tfFIN = 0x01, tfSYN = 0x02, tfRST = 0x04, tfPSH = 0x08, tfACK = 0x10, tfURG = 0x20 };
inline constexpr std::int32_t kEtherTypeIPv4 = 2048;
inline constexpr std::int32_t kNoICMPCondition = 255;
inline constexpr std::int32_t kAuthorisedPorts = 65535;  // LocalPort = LocalPort2 = 65535
inline constexpr std::int32_t kRuleInUse = 1;

// Prefix names the field objects ("tblAppRules" gives tblAppRulescAppName);
// empty leaves them unnamed.
void DefineAppRuleFields(TdxMemData& table, const std::string& prefix = {});
// Also sets the grid tags, the address display masks and OrderID as sort field.
void DefineIPRuleFields(TdxMemData& table, const std::string& prefix = {});
// Sorted by cProtocol.
void DefineProtocolFields(TdxMemData& table);

// EtherType-ProtocolOnIP-Priority in upper-case hex of at least 4, 2, 4 digits
// (negative values as 8 digits of their two's complement).
std::string OrderIDText(std::int32_t etherType, std::int32_t protocolOnIP, std::int32_t priority);
// Stores OrderIDText of the record being posted into its OrderID field.
void SetOrderID(TdxMemData& table);

bool IsValidPort(std::int64_t port);

// The lines of a port list (one decimal port per line, CR LF between lines) as
// numbers, blank lines left out; a line that is no decimal number gives -1.
std::vector<std::int64_t> PortListPorts(std::string_view list);

}  // namespace store
