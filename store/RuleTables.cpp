/*
 * Defines the columns of the rule and protocol tables, computes the text key that orders IP rules
 * and turns a port list into numbers. Both rule layouts come from the field lists in the header,
 * so a column is added there. IP rule tables sort on OrderID, which SetOrderID derives from three
 * number fields of the same record.
 */
#include "store/RuleTables.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace store {

void DefineAppRuleFields(TdxMemData& table, const std::string& prefix) {
// The object name takes the member suffix, not the field name: with prefix tblAppRules, field
// mTCPConnectPortList is named tblAppRulesmTCPPortList.
#define PAVISE_ADD(member, name, type, size) \
    table.AddField(name, type, size).Name = prefix.empty() ? std::string() : prefix + #member;
    PAVISE_APP_RULE_FIELDS(PAVISE_ADD)
#undef PAVISE_ADD
}

void DefineIPRuleFields(TdxMemData& table, const std::string& prefix) {
#define PAVISE_ADD(member, name, type, size)                        \
    {                                                               \
        TField& f = table.AddField(name, type, size);               \
        f.Name = prefix.empty() ? std::string() : prefix + #member; \
        f.Tag = -1;                                                 \
    }
    PAVISE_IP_RULE_FIELDS(PAVISE_ADD)
#undef PAVISE_ADD
    // Tags pick the grid's icons: image = value + tag.
    table.FieldByName("Direction").Tag = 0;
    // Actions 0 to 2 land on images 3 to 5, clear of the images 0 to 2 that Direction uses.
    table.FieldByName("FilterAction").Tag = 3;
    table.FieldByName("Use").Tag = 10;
    table.FieldByName("FilterDesc").DisplayWidth = 50;
    for (const char* address : {"RemoteIP", "RemoteIPMask"})
        table.FieldByName(address).EditMask = "000\\.000\\.000\\.000;1; ";
    table.SetSortedField("OrderID");
}

void DefineProtocolFields(TdxMemData& table) {
    table.AddField("cProtocol", ftString, 15);
    table.AddField("cName", ftString, 30);
    table.AddField("nType", ftSmallint);
    table.SetSortedField("cProtocol");
}

std::string OrderIDText(std::int32_t etherType, std::int32_t protocolOnIP, std::int32_t priority) {
    char text[40];
    // Zero padding keeps text order in step with number order while values fit the widths: 2048,
    // 6, 10 gives 0800-06-000A. The longest result, 26 characters, fits the buffer.
    std::snprintf(text, sizeof text, "%04X-%02X-%04X", static_cast<unsigned>(etherType),
                  static_cast<unsigned>(protocolOnIP), static_cast<unsigned>(priority));
    return text;
}

void SetOrderID(TdxMemData& table) {
    table.FieldByName("OrderID").SetAsString(OrderIDText(table.FieldByName("EtherType").AsInteger(),
                                                         table.FieldByName("ProtocolOnIP").AsInteger(),
                                                         table.FieldByName("Priority").AsInteger()));
}

bool IsValidPort(std::int64_t port) { return port >= 1 && port <= 65535; }

std::vector<std::int64_t> PortListPorts(std::string_view list) {
    std::vector<std::int64_t> ports;
    // CR and LF each end a line, so 80 CR LF 443 yields an empty middle line, which is skipped.
    for (std::size_t at = 0; at <= list.size();) {
        const std::size_t end = std::min(list.find_first_of("\r\n", at), list.size());
        std::string_view line = list.substr(at, end - at);
        at = end + 1;
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
        if (line.empty()) continue;
        std::int64_t value = -1;
        const auto [next, error] = std::from_chars(line.data(), line.data() + line.size(), value);
        // The whole line must be consumed: 80x, -5 and an overflowing number become -1, while
        // 70000 is kept for IsValidPort to refuse.
        ports.push_back(error == std::errc() && next == line.data() + line.size() && value >= 0 ? value : -1);
    }
    return ports;
}

}  // namespace store
