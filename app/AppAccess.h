// The decision on each application request: allowed, denied or the user asked,
// by the program's rule in tblAppRules; and the rule the alert writes when the
// user wants a choice remembered.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/KernalCallBack.h"
#include "app/ModuleInfor.h"
#include "driver/shared/AppTable.h"
#include "driver/shared/DriverRecords.h"
#include "store/TDM.h"

namespace pavise {

using waldr::kDecisionAnswered;
using waldr::kDecisionAskUser;
using waldr::kDecisionDenied;

class TAppAccess {
public:
    // Decisions take the program from the request itself, never from what its
    // pid runs later: the process information is no longer read here.
    TAppAccess(store::TDM& dm, std::recursive_mutex& appRulesLock, TModuleInfor& /*unused*/);
    ~TAppAccess();
    TAppAccess(const TAppAccess&) = delete;
    TAppAccess& operator=(const TAppAccess&) = delete;

    // Whenever what DecideAppRequest answers may have changed (a rule stored,
    // deleted or reloaded, an answer kept for the run), on the thread that
    // changed it, before the change is left: the daemon decides by the
    // compiled table and must have the new one before the change returns.
    std::function<void()> OnRulesChanged;

    // Every rule of tblAppRules and every answer kept for the run, as the
    // daemon judges them: DecideAppRequest decides every question exactly
    // as the table does. Rules whose path the table cannot carry are left out
    // (their questions go to the user on both sides). nullopt while a rule
    // is being edited: its Post says the rules changed again.
    std::optional<waldr::AppTable> CompileAppTable();

    // The event channel's decision: the rules' answer, or nullopt when the
    // user must be asked.
    std::optional<TAnswer> RulesAnswer(const TAppQuestion& question);
    // Decides on the question's program: a question about no known program
    // (the daemon could not say which acted) is denied.
    waldr::AppDecision DecideAppRequest(const TAppQuestion& question);
    // Makes the program's rule (the whole path, letter case included: two
    // names differing in case are two files here) the current record of
    // tblAppRules.
    bool FindAppRule(const std::string& path);
    // The current record of tblAppRules as the shared decision reads it.
    waldr::AppRule CurrentRule() const;
    // Creates or overwrites the rule of the program `info` describes (all
    // rights allowed or refused, as `answer`), saves the rules and refreshes
    // an idle editor table. `untickAlways` clears the
    // alert's "always" box, also when a step fails (the error then goes on).
    // A path no rule can hold (a character GBK lacks, longer than the field)
    // gets no rule: the answer is kept for this run instead, and false returned.
    bool RecordAppRule(TAnswer answer, const TModuleInfor& info, const std::function<void()>& untickAlways = {});

private:
    store::TField& Field(std::string_view name) const;
    bool RuleCanHold(const std::string& path) const;

    store::TDM& dm_;
    std::recursive_mutex& lock_;
    // A path no rule can hold, answered for the run: permitted or not.
    static waldr::AppRule RunAnswer(const std::string& path, bool permitted);

    std::map<std::string, bool> runAnswers_;  // path → permitted, under lock_
    int rulesLink_ = 0;
};

}  // namespace pavise
