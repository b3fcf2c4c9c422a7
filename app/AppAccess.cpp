#include "app/AppAccess.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>

#include "platform/Gbk.h"
#include "resources/StringTable.h"

namespace pavise {

namespace {

constexpr int kNoVersionText = 10004;

}  // namespace

TAppAccess::TAppAccess(store::TDM& dm, std::recursive_mutex& appRulesLock, TModuleInfor&)
    : dm_(dm), lock_(appRulesLock) {
    // Every stored change of the table (post, delete, open, close, load)
    // comes as a data-set change.
    rulesLink_ = dm_.tblAppRules.AddDataLink([this](store::TDataEvent event) {
        if (event == store::TDataEvent::deDataSetChange && OnRulesChanged) OnRulesChanged();
    });
}

// The link's callback holds `this`, so it has to go before the object does; the data module must
// therefore outlive this object.
TAppAccess::~TAppAccess() { dm_.tblAppRules.RemoveDataLink(rulesLink_); }

// Reads or writes whatever record the cursor is on, so FindAppRule or Insert must come first,
// under the same hold of the lock.
store::TField& TAppAccess::Field(std::string_view name) const { return dm_.tblAppRules.FieldByName(name); }

std::optional<TAnswer> TAppAccess::RulesAnswer(const TAppQuestion& question) {
    const waldr::AppDecision decision = DecideAppRequest(question);
    if (decision.NeedsUser()) return std::nullopt;
    return decision.allowed ? TAnswer::Allow : TAnswer::Deny;
}

waldr::AppDecision TAppAccess::DecideAppRequest(const TAppQuestion& question) {
    std::lock_guard lock(lock_);
    if (!question.Identity) return {.result = kDecisionDenied, .allowed = false};
    const std::string& path = question.Identity->path;
    std::optional<waldr::AppRule> rule;
    if (const auto kept = runAnswers_.find(path); kept != runAnswers_.end())
        rule = RunAnswer(path, kept->second);
    else if (FindAppRule(path))
        rule = CurrentRule();
    return waldr::DecideByRule(rule ? &*rule : nullptr, question.Record.Operation.get(), question.Record.Port.get());
}

// A closed table counts as having no rule, so the user is asked. The lock taken here ends with the
// call: a caller that goes on to read fields must hold it itself.
bool TAppAccess::FindAppRule(const std::string& path) {
    std::lock_guard lock(lock_);
    if (!dm_.tblAppRules.Active()) return false;
    return dm_.tblAppRules.Locate("cAppModuleName", path);
}

waldr::AppRule TAppAccess::CurrentRule() const {
    waldr::AppRule rule;
    rule.path = Field("cAppModuleName").AsString();
    rule.actionWhenAccessNet = std::int32_t(Field("nActionWhenAccessNet").AsInteger());
    rule.tcpConnect = Field("bTCPConnect").AsBoolean();
    rule.tcpListen = Field("bTCPListen").AsBoolean();
    rule.udpSend = Field("bUDPSend").AsBoolean();
    rule.udpReceive = Field("bUDPReceive").AsBoolean();
    rule.portType = std::int32_t(Field("nTCPConnectPortType").AsInteger());
    // The range's ends are unsigned 16-bit values in the rule file.
    rule.portStart = std::uint16_t(Field("nTCPConnectPortStart").AsInteger());
    rule.portEnd = std::uint16_t(Field("nTCPConnectPortEnd").AsInteger());
    // A listed number no port can have matches nothing and is left out.
    for (const std::int64_t port : store::PortListPorts(Field("mTCPConnectPortList").AsString()))
        if (port >= 0 && port <= 0xFFFF && rule.portList.size() < waldr::AppTable::kMaxListedPorts)
            rule.portList.push_back(std::uint16_t(port));
    rule.actionWhenNotMatch = std::int32_t(Field("nActionWhenNotMatch").AsInteger());
    return rule;
}

waldr::AppRule TAppAccess::RunAnswer(const std::string& path, bool permitted) {
    waldr::AppRule rule;
    rule.path = path;
    rule.actionWhenAccessNet = permitted ? store::aanPermit : store::aanDeny;
    rule.tcpConnect = rule.tcpListen = rule.udpSend = rule.udpReceive = true;
    rule.portType = store::ptAnyPort;
    return rule;
}

std::optional<waldr::AppTable> TAppAccess::CompileAppTable() {
    std::lock_guard lock(lock_);
    waldr::AppTable table;
    store::TdxMemData& rules = dm_.tblAppRules;
    if (rules.Active()) {
        // Moving the cursor would post or drop the edit; its Post compiles again.
        if (rules.State() != store::TDataSetState::dsBrowse) return std::nullopt;
        const store::TBookmark current = rules.GetBookmark();
        // The first of two rules of one path is the one Locate finds.
        std::set<std::string> seen;
        for (rules.First(); !rules.Eof(); rules.Next()) {
            waldr::AppRule rule = CurrentRule();
            if (seen.insert(rule.path).second) table.Add(std::move(rule));
        }
        if (rules.BookmarkValid(current)) rules.GotoBookmark(current);
    }
    for (const auto& [path, permitted] : runAnswers_) table.Add(RunAnswer(path, permitted));
    return table;
}

// The field's size is measured against the GBK form, not the UTF-8 one: ten Chinese characters
// take 30 bytes in UTF-8 but 20 in GBK.
bool TAppAccess::RuleCanHold(const std::string& path) const {
    try {
        return platform::Utf8ToGbk(path).size() <= static_cast<std::size_t>(Field("cAppModuleName").Size());
    } catch (const platform::EncodingError&) {
        return false;
    }
}

bool TAppAccess::RecordAppRule(TAnswer answer, const TModuleInfor& info, const std::function<void()>& untickAlways) {
    const bool permit = answer == TAnswer::Allow;
    // The lookup runs under the same hold as the edit: released in between,
    // the worker's next decision could move the cursor to another program's
    // rule, which the edit would then overwrite.
    std::lock_guard lock(lock_);
    if (!RuleCanHold(info.Path)) {
        // Stored cut or not at all, the rule would never be found again.
        runAnswers_[info.Path] = permit;
        if (OnRulesChanged) OnRulesChanged();
        if (untickAlways) untickAlways();
        return false;
    }
    const bool found = FindAppRule(info.Path);
    store::TdxMemData& rules = dm_.tblAppRules;
    try {
        if (found)
            rules.Edit();
        else
            rules.Insert();
        const std::string_view description = info.VersionValue(TModuleInfor::vkFileDescription);
        const std::string_view version = info.VersionValue(TModuleInfor::vkProductVersion);
        Field("nActionWhenAccessNet").SetAsInteger(permit ? store::aanPermit : store::aanDeny);
        Field("cAppName").SetAsString(info.VersionValue(TModuleInfor::vkProductName));
        Field("cAppDesc")
            .SetAsString(description.empty() ? std::filesystem::path(info.Path).filename().string()
                                             : std::string(description));
        Field("cAppVer").SetAsString(version.empty() ? LoadStr(kNoVersionText) : std::string(version));
        Field("cAppModuleName").SetAsString(info.Path);
        for (const char* right : {"bTCPConnect", "bTCPListen", "bUDPSend", "bUDPReceive"})
            Field(right).SetAsBoolean(permit);
        Field("nTCPConnectPortType").SetAsInteger(store::ptAnyPort);
        Field("mTCPConnectPortList").Clear();
        Field("nActionWhenNotMatch").SetAsInteger(store::anmAsk);
        rules.Post();
        dm_.SaveAppRules();
        store::TdxMemData& edit = dm_.tblAppRulesEdit;
        if (edit.Active() && edit.State() == store::TDataSetState::dsBrowse) dm_.OpenAppRulesEdit();
    } catch (...) {
        // A half-made record must not stay in edit mode for the next lookup.
        if (rules.State() == store::TDataSetState::dsEdit || rules.State() == store::TDataSetState::dsInsert)
            rules.Cancel();
        if (untickAlways) untickAlways();
        throw;
    }
    if (untickAlways) untickAlways();
    return true;
}

}  // namespace pavise
