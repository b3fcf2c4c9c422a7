/*
 * Turns the rules of a table into one block of driver filter records for a chosen level.
 * SetFilterLevel picks the table, opens it if needed, has SlotsNeeded size the buffer and appends
 * the selected rules in table order. A local-network rule becomes one record per entry of
 * FLocalNetIP, any other rule exactly one. The tables and address lists are read during that call,
 * so they must be set before it, and later changes count only from the next call.
 */
#include "driverlink/FilterCreator.h"

#include <arpa/inet.h>

#include <cstring>

#include "store/MemData.h"
#include "store/RuleTables.h"
#include "store/Utilities.h"

namespace pavise {

namespace {

constexpr std::int32_t kProtocolIcmp = 1;
constexpr std::int32_t kProtocolTcp = 6;
constexpr std::int32_t kProtocolUdp = 17;

std::int32_t Field(const store::TdxMemData& table, const char* name) { return table.FieldByName(name).AsInteger(); }

// Tidied, then the sockets library's dotted-quad conversion; a text that does
// not convert gives 255.255.255.255.
std::uint32_t AddressOf(const std::string& text) { return inet_addr(store::NormalizeIPText(text).c_str()); }

}  // namespace

// The table is kept by pointer, so it must outlive its use here. `open` is called only when a
// level needs the table and finds it closed.
void TFilterCreator::SetIPRules(store::TdxMemData* table, TOpenTable open) {
    ipRules_ = table;
    openIPRules_ = std::move(open);
}

void TFilterCreator::SetDefaultIPRules(store::TdxMemData* table, TOpenTable open) {
    defaultIPRules_ = table;
    openDefaultIPRules_ = std::move(open);
}

void TFilterCreator::SetFilterLevel(TSaftyLevel level) {
    level_ = level;
    const bool custom = level == store::slCustom;
    inUse_ = custom ? ipRules_ : defaultIPRules_;
    if (!inUse_) {
        // Only count_ is reset on the early exits; buffer_ may still hold the records of the level
        // before.
        count_ = 0;
        return;
    }
    store::TdxMemData& table = *inUse_;
    const TOpenTable& open = custom ? openIPRules_ : openDefaultIPRules_;
    if (!table.Active() && open) open();
    // Tested again because there may be no open function, or it may not have opened the table.
    if (!table.Active()) {
        count_ = 0;
        return;
    }

    // The buffer is sized for every rule of the table, selected or not.
    const std::size_t slots = SlotsNeeded(table);
    // Happens for an empty table, or one with nothing but local-network rules while no local
    // network is listed. SlotsNeeded has left the cursor at the end, so it is put back.
    if (slots == 0) {
        count_ = 0;
        table.First();
        return;
    }
    buffer_.assign(slots * waldr::kFilterRecordSize, 0);
    count_ = 0;
    // The table's own order (ether type, protocol, priority) is the grouping
    // the driver's matcher relies on; nothing is re-sorted here.
    for (table.First(); !table.Eof(); table.Next())
        if (SelectsRule(table, level_)) AppendRecords(table);
    table.First();
}

std::size_t TFilterCreator::SlotsNeeded(store::TdxMemData& table) const {
    const std::size_t lanEntries = FLocalNetIP ? FLocalNetIP->size() : 0;
    std::size_t slots = 0;
    // This must count at least what AppendRecords writes. With 3 local networks, 10 rules of which
    // 2 are for the local network need 8 + 2 * 3 = 14 slots.
    for (table.First(); !table.Eof(); table.Next())
        slots += Field(table, "RemoteIPType") == store::ritLocalNet ? lanEntries : 1;
    return slots;
}

// The three levels are independent flags: a rule marked only for High is not part of Low or
// Middle. An unknown level selects nothing.
bool TFilterCreator::SelectsRule(const store::TdxMemData& table, TSaftyLevel level) {
    switch (level) {
        case store::slCustom: return Field(table, "Use") == store::kRuleInUse;
        case store::slLow: return table.FieldByName("Low").AsBoolean();
        case store::slMiddle: return table.FieldByName("Middle").AsBoolean();
        case store::slHigh: return table.FieldByName("High").AsBoolean();
        default: return false;
    }
}

void TFilterCreator::AppendRecords(const store::TdxMemData& table) {
    // Starts as zeros, and whatever doesn't apply to the protocol stays so: low ports are filled
    // for TCP and UDP only, flags for TCP only, while the high ports are copied for every
    // protocol.
    waldr::FilterRecord record{};
    const std::int32_t protocol = Field(table, "ProtocolOnIP");
    record.EtherType.setHost(std::uint16_t(Field(table, "EtherType")));
    record.IpProtocol = std::uint8_t(protocol);
    record.LocalPortHigh = std::uint16_t(Field(table, "LocalPort2"));
    record.RemotePortHigh = std::uint16_t(Field(table, "RemotePort2"));
    if (protocol == kProtocolTcp || protocol == kProtocolUdp) {
        record.LocalPortLow = std::uint16_t(Field(table, "LocalPort"));
        record.RemotePortLow = std::uint16_t(Field(table, "RemotePort"));
    }
    if (protocol == kProtocolTcp) record.TcpFlags = std::uint8_t(Field(table, "TCPFlags"));
    if (protocol == kProtocolIcmp)
        record.SetIcmp(std::uint8_t(Field(table, "ICMPType")), std::uint8_t(Field(table, "ICMPCode")));
    record.Direction = std::uint8_t(Field(table, "Direction"));
    record.Action = std::uint8_t(Field(table, "FilterAction"));
    record.AlertType = std::uint8_t(Field(table, "AlertType"));

    switch (Field(table, "RemoteIPType")) {
        case store::ritLocalNet:
            if (!FLocalNetIP) return;
            for (std::size_t i = 0; i < FLocalNetIP->size(); ++i) {
                const std::uint32_t address = AddressOf((*FLocalNetIP)[i]);
                // The mask list may be absent or shorter than the address list; LocalNetMaskOf
                // then gets an empty text beside the address.
                const bool hasMask = FLocalNetMask && i < FLocalNetMask->size();
                record.RemoteAddr.setRaw(address);
                record.RemoteMask.setRaw(store::LocalNetMaskOf(address, hasMask ? (*FLocalNetMask)[i] : ""));
                AppendRecord(record);
            }
            return;
        case store::ritAddress:
            record.RemoteAddr.setRaw(AddressOf(table.FieldByName("RemoteIP").AsString()));
            // All bits set, so the record stands for this single address.
            record.RemoteMask.setRaw(0xFFFFFFFF);
            break;
        case store::ritNetwork:
            record.RemoteAddr.setRaw(AddressOf(table.FieldByName("RemoteIP").AsString()));
            record.RemoteMask.setRaw(AddressOf(table.FieldByName("RemoteIPMask").AsString()));
            break;
        // Other types keep address and mask at zero and still give one record.
        default: break;
    }
    AppendRecord(record);
}

// Does no bounds check: it relies on SetFilterLevel having sized buffer_ with SlotsNeeded for the
// same table and address list.
void TFilterCreator::AppendRecord(const waldr::FilterRecord& record) {
    std::memcpy(buffer_.data() + std::size_t(count_) * waldr::kFilterRecordSize, &record, waldr::kFilterRecordSize);
    ++count_;
}

waldr::FilterRecord TFilterCreator::DisconnectNetworkRecord() {
    waldr::FilterRecord record{};
    // Protocol, ports, address, mask, direction and action all stay zero; only the ether type is
    // given.
    record.EtherType.setHost(waldr::kEtherTypeIPv4);
    return record;
}

}  // namespace pavise
