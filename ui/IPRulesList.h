// The IP rules list, embedded in the console: the user's IP rules (the custom
// level's) in a grid grouped by protocol, with a toolbar to add, edit, delete,
// reorder and save/apply. Works on tblIPRules in memory; only delete and
// save/apply write IPRule.dat, only save/apply reaches the daemon.
#pragma once

#include <QPointer>
#include <QString>
#include <QTableView>
#include <QWidget>
#include <optional>
#include <string_view>

#include "ui/Buttons.h"

class QPlainTextEdit;

namespace store {
class TdxMemData;
}

namespace pavise {

class TDataBinder;
class TMemDataModel;
class TProgramServices;
class TfrmIPRulesEdit;

// The text grdIPRules shows for `field` of the rule in `row`: none for the
// fields shown by an icon or drawn by the grid itself (the name).
std::optional<QString> IPRuleCellText(const store::TdxMemData& table, int row, std::string_view field);

class TfrmIPRulesList : public QWidget {
    Q_OBJECT
public:
    // Embedded in the console; clears frmIPRulesList when destroyed.
    TfrmIPRulesList(TProgramServices& services, QWidget* parent);
    ~TfrmIPRulesList() override;

    void grdIPRulesCellClick(const QModelIndex& index);
    void grdIPRulesDblClick();
    void btnNewClick();
    void btnEditClick();
    void btnDeleteClick();
    void btnMoveUpClick();
    void btnMoveDownClick();
    void btnSaveClick();

    // The cached editor btnEditClick and btnNewClick show; null until first used.
    TfrmIPRulesEdit* Editor() const;
    // Grid column of a field of tblIPRules (hidden columns included).
    int FieldColumn(const char* fieldName) const;

    TPanel* Panel1;
    QLabel* Label1;
    TepShadowBtn* btnNew;
    TepShadowBtn* btnEdit;
    TepShadowBtn* btnDelete;
    TepShadowBtn* btnSave;
    TepShadowBtn* btnMoveUp;
    TepShadowBtn* btnMoveDown;
    QTableView* grdIPRules;
    QPlainTextEdit* DBMemo1;

private:
    void FormCreate();
    void FormDestroy();
    void BuildGrid();
    // Swaps the current rule's priority with its neighbour's (-1 the one
    // above, +1 below) when both are of the same protocol.
    void MoveRule(int step);
    // Shows the cached editor on the record being edited or inserted.
    void ShowEditor();
    void FollowCursor(int row);
    store::TdxMemData& Table() const;

    TProgramServices& services_;
    TMemDataModel* model_ = nullptr;
    TDataBinder* memoBinder_ = nullptr;
    QPointer<TfrmIPRulesEdit> editor_;
};

// The IP rules list while it exists.
extern TfrmIPRulesList* frmIPRulesList;

}  // namespace pavise
