// Compiles the IP rules of a security level into the driver's filter table.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "driver/shared/DriverRecords.h"
#include "store/RuleTables.h"

namespace pavise {

using store::TSaftyLevel;

class TFilterCreator {
public:
    // Opens a closed rule table from its file (the data module's OpenIPRules
    // and OpenDefaultIPRules).
    using TOpenTable = std::function<void()>;

    TFilterCreator() = default;
    TFilterCreator(const TFilterCreator&) = delete;
    TFilterCreator& operator=(const TFilterCreator&) = delete;

    // Tables and lists are not owned; the main form sets them after construction.
    void SetIPRules(store::TdxMemData* table, TOpenTable open);
    void SetDefaultIPRules(store::TdxMemData* table, TOpenTable open);
    void SetLocalNetIP(const std::vector<std::string>* addresses) { FLocalNetIP = addresses; }
    void SetLocalNetMask(const std::vector<std::string>* masks) { FLocalNetMask = masks; }

    // Compiles the rules the level selects (every write recompiles).
    void SetFilterLevel(TSaftyLevel level);
    TSaftyLevel FilterLevel() const { return level_; }

    // The first RecordCount() records of the buffer are the table; the buffer
    // may be longer.
    const std::uint8_t* Records() const { return buffer_.data(); }
    std::uint32_t RecordCount() const { return count_; }
    std::size_t BufferSize() const { return buffer_.size(); }
    store::TdxMemData* RuleTableInUse() const { return inUse_; }

    // The table that cuts the network off: every received IPv4 packet blocked,
    // sent packets passed.
    static waldr::FilterRecord DisconnectNetworkRecord();

    // Whether `level` takes the current rule of `table`: the default rules'
    // High/Middle/Low columns, for the custom level the rule's own Use flag.
    static bool SelectsRule(const store::TdxMemData& table, TSaftyLevel level);

private:
    std::size_t SlotsNeeded(store::TdxMemData& table) const;
    void AppendRecords(const store::TdxMemData& table);
    void AppendRecord(const waldr::FilterRecord& record);

    store::TdxMemData* inUse_ = nullptr;
    std::vector<std::uint8_t> buffer_;
    std::uint32_t count_ = 0;
    store::TdxMemData* ipRules_ = nullptr;
    store::TdxMemData* defaultIPRules_ = nullptr;
    TOpenTable openIPRules_;
    TOpenTable openDefaultIPRules_;
    const std::vector<std::string>* FLocalNetIP = nullptr;
    // The i-th mask belongs to the i-th address; an address without a usable
    // one gets its class mask.
    const std::vector<std::string>* FLocalNetMask = nullptr;
    TSaftyLevel level_ = store::slNoSet;
};

}  // namespace pavise
