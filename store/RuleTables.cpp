#include "store/RuleTables.h"

#include <cstdio>

namespace store {

void DefineAppRuleFields(TdxMemData& table, const std::string& prefix) {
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

}  // namespace store
