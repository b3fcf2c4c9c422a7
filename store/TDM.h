// The data module: every rule table of the program, the operations that load
// and save them, and the handlers that keep them consistent.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "store/MemData.h"
#include "store/RC6.h"
#include "store/RuleTables.h"
#include "store/Streams.h"

namespace store {

class TDM {
public:
    // Runs DataModuleCreate: the rule paths under programDir, the live
    // application rules and the port names. Files that are missing or cannot
    // be read are reported (standard error box) and leave their table empty.
    explicit TDM(std::filesystem::path programDir);
    // Runs DataModuleDestroy.
    ~TDM();
    TDM(const TDM&) = delete;
    TDM& operator=(const TDM&) = delete;

    // Members in their designed order.
    TdxMemData tblAppRules{"tblAppRules"};
    TDataSource dsAppRulesEdit;
    TdxMemData tblAppRulesEdit{"tblAppRulesEdit"};
    TdxMemData tblIPRules{"tblIPRules"};
    TDataSource dsIPRules;
    TdxMemData tblDefaultIPRules{"tblDefaultIPRules"};
    TDataSource dsDefaultIPRules;
    TdxMemData tblProtocol{"tblProtocol"};
    std::filesystem::path AppRulePath;
    std::filesystem::path IPRulePath;
    std::filesystem::path DftIPRulePath;
    std::filesystem::path ProtocolPath;
    std::unique_ptr<TRC6> RuleCipher;
    std::unique_ptr<TMemoryStream> StagingStream;

    // Field objects of tblAppRules and tblIPRules.
#define PAVISE_DECLARE(member, name, type, size) TField* tblAppRules##member = nullptr;
    PAVISE_APP_RULE_FIELDS(PAVISE_DECLARE)
#undef PAVISE_DECLARE
#define PAVISE_DECLARE(member, name, type, size) TField* tblIPRules##member = nullptr;
    PAVISE_IP_RULE_FIELDS(PAVISE_DECLARE)
#undef PAVISE_DECLARE

    bool InitRuleStore();
    void OpenAppRules();
    bool SaveAppRules();
    void OpenAppRulesEdit();
    bool SaveAppRulesEdit();
    // Under AppRulesLock (when it exists).
    void ReloadAppRules();
    void OpenIPRules();
    bool SaveIPRules();
    void OpenDefaultIPRules();
    // The default rules replace the user's rules in memory and in IPRule.dat.
    void RestoreDefaultIPRules();
    // Errors: StreamError for a file that cannot be read, EDatabaseError /
    // platform::EncodingError for a value that does not convert.
    void LoadProtocols();
    static bool IsValidPort(std::int64_t port) { return store::IsValidPort(port); }

    // Closes the table, opens it empty and loads the file when it exists.
    void OpenRuleTable(TdxMemData& table, const std::filesystem::path& path);
    // False, writing nothing, when the file does not exist or the table is
    // closed; otherwise replaces the file whole (never a half-written file).
    // A file that did not read cleanly is first copied aside (KeepDamagedCopy).
    bool SaveRuleTable(TdxMemData& table, const std::filesystem::path& path);
    // A file that does not read cleanly keeps in the table what was read
    // before the damage, is remembered as damaged and raises the error.
    bool LoadRuleTable(TdxMemData& table, const std::filesystem::path& path);

    // Called once for each damaged rule file, when the first save is about to
    // replace it: `copy` (NAME.damaged-YYYYMMDD-HHMMSS beside it) keeps its
    // old bytes. The program tells the user; empty: nobody is told.
    std::function<void(const std::filesystem::path& file, const std::filesystem::path& copy)> OnDamagedFileKept;

    // Handlers.
    void DataModuleCreate();
    void DataModuleDestroy();
    void tblAppRulesEditBeforePost(TdxMemData& dataSet);
    void tblAppRulesEditAfterPost(TdxMemData& dataSet);
    void tblAppRulesEditBeforeScroll(TdxMemData& dataSet);
    void tblAppRulesEditAfterScroll(TdxMemData& dataSet);
    void tblIPRulesBeforePost(TdxMemData& dataSet);

private:
    // Copies the damaged file aside; throws (and nothing is saved) when it cannot.
    std::filesystem::path KeepDamagedCopy(const std::filesystem::path& path);
    void ReadRuleFile(TdxMemData& table, const std::filesystem::path& path);

    std::filesystem::path programDir_;
    std::set<std::filesystem::path> damaged_;
};

// The program's data module, set by whoever creates it (the entry routine).
extern TDM* DM;

// Guards tblAppRules between the event channel's worker thread and the
// user-interface thread; re-entrant. Created and freed by the main form's
// start-up and shut-down; empty before that.
extern std::unique_ptr<std::recursive_mutex> AppRulesLock;

// Largest rule or port-name file read; anything bigger is refused as damaged.
inline constexpr std::int64_t kMaxStoreFileSize = 16 * 1024 * 1024;

}  // namespace store
