/*
 * Moves rule tables between memory and enciphered files. A load runs from the file through the
 * decryption filter into StagingStream and then into the table; a save runs the other way and
 * replaces the file last. All loads and saves share RuleCipher and StagingStream, so InitRuleStore
 * must come first and two transfers must not overlap. tblAppRules and tblAppRulesEdit share one
 * file: a post or delete in the edit table is saved, then tblAppRules is reloaded from disk. The
 * damaged_ set links the two directions: a failed load marks the path, and the next save copies
 * that file before replacing it.
 */
#include "store/TDM.h"

#include <algorithm>
#include <ctime>

#include "platform/AtomicFile.h"
#include "resources/StringTable.h"
#include "store/CipherKey.h"
#include "store/CipherStreams.h"
#include "store/Dialogs.h"
#include "store/ProtocolFile.h"
#include "store/TableStream.h"

namespace store {
namespace {

constexpr int kStrPortOutOfRange = 50001;
constexpr int kStrRuleModifiedSave = 30101;
constexpr int kStrDamagedAtStart = 50040;

}  // namespace

TDM* DM = nullptr;
// While this is null, ReloadAppRules runs without locking. Being recursive, it lets a thread that
// already holds it reload.
std::unique_ptr<std::recursive_mutex> AppRulesLock;

TDM::TDM(std::filesystem::path programDir)
    : dsAppRulesEdit(&tblAppRulesEdit),
      dsIPRules(&tblIPRules),
      dsDefaultIPRules(&tblDefaultIPRules),
      programDir_(std::move(programDir)) {
    DefineAppRuleFields(tblAppRules, "tblAppRules");
    DefineAppRuleFields(tblAppRulesEdit);
    DefineIPRuleFields(tblIPRules, "tblIPRules");
    DefineIPRuleFields(tblDefaultIPRules);
    DefineProtocolFields(tblProtocol);
// FieldByName throws for an unknown name, so the fields must be defined first. Binding goes by
// field name, not member suffix: tblAppRulesmTCPPortList points at the field
// "mTCPConnectPortList".
#define PAVISE_BIND(member, name, type, size) tblAppRules##member = &tblAppRules.FieldByName(name);
    PAVISE_APP_RULE_FIELDS(PAVISE_BIND)
#undef PAVISE_BIND
#define PAVISE_BIND(member, name, type, size) tblIPRules##member = &tblIPRules.FieldByName(name);
    PAVISE_IP_RULE_FIELDS(PAVISE_BIND)
#undef PAVISE_BIND

    tblAppRulesEdit.BeforePost = [this](TdxMemData& d) { tblAppRulesEditBeforePost(d); };
    tblAppRulesEdit.AfterPost = [this](TdxMemData& d) { tblAppRulesEditAfterPost(d); };
    // A delete changes the stored rules just as a post does, so it shares the handler that saves
    // and reloads.
    tblAppRulesEdit.AfterDelete = [this](TdxMemData& d) { tblAppRulesEditAfterPost(d); };
    tblAppRulesEdit.BeforeScroll = [this](TdxMemData& d) { tblAppRulesEditBeforeScroll(d); };
    tblAppRulesEdit.AfterScroll = [this](TdxMemData& d) { tblAppRulesEditAfterScroll(d); };
    tblIPRules.BeforePost = [this](TdxMemData& d) { tblIPRulesBeforePost(d); };
    tblDefaultIPRules.BeforePost = [this](TdxMemData& d) { tblIPRulesBeforePost(d); };

    DataModuleCreate();
}

TDM::~TDM() { DataModuleDestroy(); }

void TDM::DataModuleCreate() {
    // Sets the paths and the cipher that both loads below depend on.
    InitRuleStore();
    // Neither file stops the program: the error is shown and the table stays empty.
    try {
        OpenAppRules();
    } catch (const std::exception& e) {
        // A damaged file keeps the rules before the damage: that is what the user must hear.
        if (damaged_.count(AppRulePath))
            ShowError(std::runtime_error(LoadFmtStr(kStrDamagedAtStart, {AppRulePath.string()})));
        else
            ShowError(e);
    }
    try {
        LoadProtocols();
    } catch (const std::exception& e) {
        ShowError(e);
    }
}

void TDM::DataModuleDestroy() {
    tblProtocol.Close();
    RuleCipher.reset();
    StagingStream.reset();
}

bool TDM::InitRuleStore() {
    AppRulePath = programDir_ / "rules" / "AppRule.dat";
    IPRulePath = programDir_ / "rules" / "IPRule.dat";
    DftIPRulePath = programDir_ / "rules" / "DftIPRule.dat";
    ProtocolPath = programDir_ / "Protocol.dat";
    RuleCipher = std::make_unique<TRC6>(CipherKeyText(programDir_));
    StagingStream = std::make_unique<TMemoryStream>();
    return true;
}

void TDM::OpenAppRules() { OpenRuleTable(tblAppRules, AppRulePath); }
bool TDM::SaveAppRules() { return SaveRuleTable(tblAppRules, AppRulePath); }
void TDM::OpenAppRulesEdit() { OpenRuleTable(tblAppRulesEdit, AppRulePath); }
bool TDM::SaveAppRulesEdit() { return SaveRuleTable(tblAppRulesEdit, AppRulePath); }
void TDM::OpenIPRules() { OpenRuleTable(tblIPRules, IPRulePath); }
bool TDM::SaveIPRules() { return SaveRuleTable(tblIPRules, IPRulePath); }
void TDM::OpenDefaultIPRules() { OpenRuleTable(tblDefaultIPRules, DftIPRulePath); }

void TDM::ReloadAppRules() {
    if (!AppRulesLock) return OpenAppRules();
    std::lock_guard lock(*AppRulesLock);
    OpenAppRules();
}

// If reading the defaults throws, the save is not reached and the user's rule file stays as it
// was, though tblIPRules has already been emptied or partly refilled.
void TDM::RestoreDefaultIPRules() {
    OpenRuleTable(tblIPRules, DftIPRulePath);
    SaveIPRules();
}

void TDM::LoadProtocols() {
    TFileStream file(ProtocolPath, TFileStream::Mode::OpenRead);
    ReadProtocolText(tblProtocol, ReadAllBytes(file, kMaxStoreFileSize));
}

// Closing first drops the old records and any pending edit. A missing file is no error: the table
// is left open and empty.
void TDM::OpenRuleTable(TdxMemData& table, const std::filesystem::path& path) {
    table.Close();
    table.Open();
    if (std::filesystem::exists(path)) LoadRuleTable(table, path);
}

bool TDM::LoadRuleTable(TdxMemData& table, const std::filesystem::path& path) {
    try {
        ReadRuleFile(table, path);
    } catch (...) {
        // An empty file holds nothing a save could lose.
        std::error_code ec;
        // On failure file_size returns the largest possible value, which would pass the > 0 test,
        // so ec must be checked too.
        if (std::filesystem::file_size(path, ec) > 0 && !ec) damaged_.insert(path);
        throw;
    }
    // A complete read clears an earlier mark, so the next save makes no copy.
    damaged_.erase(path);
    return true;
}

void TDM::ReadRuleFile(TdxMemData& table, const std::filesystem::path& path) {
    TFileStream file(path, TFileStream::Mode::OpenRead);
    TDecryptionStream plain(&file, RuleCipher.get());
    // Checked before copying, so that an oversized file is never staged in memory.
    if (plain.Size() > kMaxStoreFileSize)
        throw StreamError(path.string() + ": the file is too large to be a rule file");
    // Empties the shared buffer of what the previous load or save left in it.
    StagingStream->TakeBytes();
    StagingStream->CopyFrom(plain, 0);
    StagingStream->SetPosition(0);
    bool cutShort = false;
    ReadTableStream(table, StagingStream->Bytes(), &cutShort);
    // Takes the size of the file itself, because plain.Size() is rounded down to whole blocks and
    // would hide a partial last one. The throw comes after the table is filled, so the records
    // read so far remain.
    if (RuleFileCutShort(file.Size(), cutShort))
        throw TableStreamError(path.string() + ": the file is cut short; the records before the cut were read");
}

std::filesystem::path TDM::KeepDamagedCopy(const std::filesystem::path& path) {
    const std::time_t now = std::time(nullptr);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", std::localtime(&now));
    const std::string base = path.filename().string() + ".damaged-" + stamp;
    auto copy = path.parent_path() / base;
    // A second copy within the same second gets the suffix "-2", the next "-3", because copy_file
    // refuses to overwrite an existing file.
    for (int n = 2; std::filesystem::exists(copy); ++n) copy = path.parent_path() / (base + "-" + std::to_string(n));
    std::filesystem::copy_file(path, copy);
    return copy;
}

// Returns false without writing when the file does not exist yet or the table is closed.
// Everything is enciphered in memory before the disk is touched, so a failure up to there leaves
// the file alone.
bool TDM::SaveRuleTable(TdxMemData& table, const std::filesystem::path& path) {
    // A closed table has no stream; writing it would wipe the rules on disk.
    if (!std::filesystem::exists(path) || !table.Active()) return false;
    StagingStream->TakeBytes();
    const std::string stream = WriteRuleFileStream(table);
    StagingStream->WriteBuffer(stream.data(), stream.size());
    TMemoryStream cipherText;
    {
        TEncryptionStream filter(&cipherText, RuleCipher.get());
        filter.CopyFrom(*StagingStream, 0);
        // Must be called explicitly: the destructor would also write the padded last block, but
        // would swallow an error.
        filter.Finish();
    }
    if (damaged_.count(path)) {
        // If the copy fails, the exception leaves both the file and its mark in place, so the next
        // save tries again.
        const auto copy = KeepDamagedCopy(path);
        damaged_.erase(path);
        if (OnDamagedFileKept) OnDamagedFileKept(path, copy);
    }
    // The old file stays whole until the new one is complete.
    platform::WriteFileAtomically(path, cipherText.Bytes());
    return true;
}

// Checks only the ports that the chosen type uses. A list of "80", a blank line and "abc" becomes
// {80, -1}; an empty list passes, since all_of is true for no elements.
void TDM::tblAppRulesEditBeforePost(TdxMemData& dataSet) {
    std::vector<std::int64_t> ports;
    switch (dataSet.FieldByName("nTCPConnectPortType").AsInteger()) {
        case ptPortRange:
            ports = {dataSet.FieldByName("nTCPConnectPortStart").AsInteger(),
                     dataSet.FieldByName("nTCPConnectPortEnd").AsInteger()};
            break;
        case ptPortList: ports = PortListPorts(dataSet.FieldByName("mTCPConnectPortList").AsString()); break;
        default: return;
    }
    if (std::all_of(ports.begin(), ports.end(), IsValidPort)) return;
    ShowMessage(LoadStr(kStrPortOutOfRange));
    // Cancels the post silently, as the message has been shown; the record stays in edit or insert
    // state.
    throw EAbort();
}

void TDM::tblAppRulesEditAfterPost(TdxMemData&) {
    // The save must come first, because the reload takes the rules from the file. If it throws,
    // tblAppRules keeps its old records.
    SaveAppRulesEdit();
    ReloadAppRules();
}

void TDM::tblAppRulesEditBeforeScroll(TdxMemData& dataSet) {
    if (dataSet.State() != TDataSetState::dsEdit && dataSet.State() != TDataSetState::dsInsert) return;
    // Closing the question without an answer counts as a refusal and discards the edit. Either
    // branch ends the edit before the data set moves, so its own automatic post has nothing left
    // to do.
    if (AskConfirm(LoadStr(kStrRuleModifiedSave)) == kAnswerOk)
        dataSet.Post();  // a refused post aborts the scroll as well
    else
        dataSet.Cancel();
}

// With no records the data source is disabled, which blanks the bound controls. Opening the table
// also fires this event.
void TDM::tblAppRulesEditAfterScroll(TdxMemData& dataSet) { dsAppRulesEdit.SetEnabled(dataSet.RecordCount() > 0); }

// Recomputes the sort key before the record is stored, so the re-sort that follows the post uses
// the new values.
void TDM::tblIPRulesBeforePost(TdxMemData& dataSet) { SetOrderID(dataSet); }

}  // namespace store
