/*
 * Settles a network request by the stored rule of the program that made it, and writes such a rule
 * when the user's choice is to be kept. A decision looks first at the answers kept for this run,
 * then moves the cursor of tblAppRules to the program's record and reads the fields there. That
 * cursor is shared, so a lookup and the reading or editing after it must stay under one hold of
 * the rules lock; the lock is recursive because the nested calls take it again. The verdict starts
 * as deny, and only a kept answer or a matching permit rule turns it into allow.
 */
#include "app/AppAccess.h"

#include <algorithm>
#include <filesystem>

#include "platform/Gbk.h"
#include "resources/StringTable.h"

namespace pavise {

namespace {

constexpr int kNoVersionText = 10004;

}  // namespace

// Numbers are compared in 64 bits: a list value of 65616 does not equal port 80, as it would if
// cut to 16 bits.
bool PortListHolds(std::string_view list, std::uint16_t port) {
    const std::vector<std::int64_t> ports = store::PortListPorts(list);
    return std::find(ports.begin(), ports.end(), port) != ports.end();
}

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

int TAppAccess::RequestNeedsUser(waldr::AppRequest& request) {
    return DecideAppRequest(request) == kDecisionAskUser ? 1 : 0;
}

int TAppAccess::DecideAppRequest(waldr::AppRequest& request) {
    std::lock_guard lock(lock_);
    request.Verdict = waldr::kVerdictDeny;
    const TAppQuestion* question = TAppQuestion::Of(request);
    if (!question || !question->Identity) return kDecisionDenied;
    const std::string& path = question->Identity->path;
    // An answer kept for the run wins over the table, which is not even searched then.
    if (const auto kept = runAnswers_.find(path); kept != runAnswers_.end()) {
        if (!kept->second) return kDecisionDenied;
        request.Verdict = waldr::kVerdictAllow;
        return kDecisionAnswered;
    }
    if (!FindAppRule(path)) return kDecisionAskUser;
    switch (Field("nActionWhenAccessNet").AsInteger()) {
        case store::aanPermit:
            if (RuleAllows(request)) {
                request.Verdict = waldr::kVerdictAllow;
                return kDecisionAnswered;
            }
            // The verdict is still deny here. For a UDP send with bUDPSend off, a stored 1 makes
            // RequestNeedsUser ask, while any other number leaves the request refused.
            return Field("nActionWhenNotMatch").AsInteger();
        case store::aanDeny: return kDecisionDenied;
        default: return kDecisionAskUser;
    }
}

// A closed table counts as having no rule, so the user is asked. The lock taken here ends with the
// call: a caller that goes on to read fields must hold it itself.
bool TAppAccess::FindAppRule(const std::string& path) {
    std::lock_guard lock(lock_);
    if (!dm_.tblAppRules.Active()) return false;
    return dm_.tblAppRules.Locate("cAppModuleName", path);
}

bool TAppAccess::RuleAllows(const waldr::AppRequest& request) {
    switch (request.Operation.get()) {
        case waldr::kOpTcpConnect:
        case waldr::kOpTcpSend: return Field("bTCPConnect").AsBoolean() && PortAllowed(request);
        case waldr::kOpTcpListen: return Field("bTCPListen").AsBoolean();
        case waldr::kOpUdpSend: return Field("bUDPSend").AsBoolean();
        case waldr::kOpUdpReceive: return Field("bUDPReceive").AsBoolean();
        default: return false;
    }
}

// Both ends of a range belong to it: with 1000 to 2000, port 2000 passes and 2001 does not. A
// start above the end matches no port, and an unknown port type refuses.
bool TAppAccess::PortAllowed(const waldr::AppRequest& request) {
    const std::uint16_t port = request.Port;
    switch (Field("nTCPConnectPortType").AsInteger()) {
        case store::ptAnyPort: return true;
        case store::ptPortRange:
            return Field("nTCPConnectPortStart").AsInteger() <= port && port <= Field("nTCPConnectPortEnd").AsInteger();
        case store::ptPortList: return PortListHolds(Field("mTCPConnectPortList").AsString(), port);
        default: return false;
    }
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

bool TAppAccess::RecordAppRule(bool permit, const TModuleInfor& info, const std::function<void()>& untickAlways) {
    // The lookup runs under the same hold as the edit: released in between,
    // the worker's next decision could move the cursor to another program's
    // rule, which the edit would then overwrite.
    std::lock_guard lock(lock_);
    if (!RuleCanHold(info.Path)) {
        // Stored cut or not at all, the rule would never be found again.
        runAnswers_[info.Path] = permit;
        // The table did not change, so its data link stays silent and the news has to be given by
        // hand.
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
        // With any port allowed, PortAllowed does not look at the start, end or list, so bounds
        // left from an overwritten rule have no effect.
        Field("nTCPConnectPortType").SetAsInteger(store::ptAnyPort);
        Field("mTCPConnectPortList").Clear();
        Field("nActionWhenNotMatch").SetAsInteger(store::anmAsk);
        rules.Post();
        dm_.SaveAppRules();
        store::TdxMemData& edit = dm_.tblAppRulesEdit;
        // Reopened only while browsing, so that a record the user is editing there is not lost.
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
