// The application rules list: one panel per program, embedded in the console.
// Works on the editing table; each post or delete there is saved and reaches
// the live rules at once (the data module's handlers).
#pragma once

#include <QHash>
#include <QList>
#include <QPixmap>
#include <QWidget>
#include <vector>

#include "ui/Buttons.h"

class QScrollArea;
class QVBoxLayout;

namespace pavise {

class TMemDataModel;
class TProgramServices;

// The picture of the three-position switch: allow (0), ask (1), deny (2),
// and what it says in words (the switch's name for assistive tools).
QPixmap AccessSwitchPicture(int position);
QString AccessSwitchMeaning(int position);

// One rule's panel: what it shows comes from the stored record of its row;
// its controls act only while it is the current row, a press anywhere on a
// panel that is not first makes its rule current.
class TAppRulePanel : public QWidget {
    Q_OBJECT
public:
    static constexpr int kHeight = 49;
    explicit TAppRulePanel(QWidget* parent);

    struct Row {
        QString desc, version, path;
        int action = 0;
        QPixmap icon;
    };
    void SetRow(int row, const Row& content);
    void SetSelected(bool selected);
    int RowIndex() const { return row_; }
    bool Selected() const { return selected_; }

    TLabel* txtAppDesc;
    QLabel* Label3;
    TLabel* txtAppVer;
    QLabel* Label2;
    TLabel* DBText1;
    QWidget* img_ckbAccessNet;
    TepShadowBtn* Label8;  // 选项
    TepShadowBtn* Label9;  // 删除

signals:
    // A press on a panel that is not the current one.
    void SelectRequested(int row);
    // A press on the switch of the current panel, y within the switch.
    void SwitchPressed(int y);

protected:
    void paintEvent(QPaintEvent*) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    int row_ = -1;
    bool selected_ = false;
    Row content_;
};

class TfrmAppRulesList : public QWidget {
    Q_OBJECT
public:
    // Embedded in the console; clears frmAppRulesList when destroyed.
    TfrmAppRulesList(TProgramServices& services, QWidget* parent);
    ~TfrmAppRulesList() override;

    void lblAdvSetupClick();
    void btnDeleteClick();
    // y within the switch: its top, middle and bottom third choose allow, ask, deny.
    void img_ckbAccessNetMouseDown(int y);

    TPanel* Panel2;
    QScrollArea* grdRulesList;
    QList<QPixmap> imgckbAccessNet;

    int PanelCount() const { return static_cast<int>(panels_.size()); }
    TAppRulePanel* PanelAt(int row) const { return panels_.at(row); }

private:
    void FormCreate();
    void FormDestroy();
    // Panels follow the table's records; the panel widgets are reused.
    void LoadPanels();
    void ShowCurrentRow();
    void SelectRow(int row);
    TAppRulePanel::Row RowContent(int row);
    QPixmap ProgramIcon(const QString& path);

    TProgramServices& services_;
    TMemDataModel* model_ = nullptr;
    QWidget* panelHost_ = nullptr;
    QVBoxLayout* panelLayout_ = nullptr;
    std::vector<TAppRulePanel*> panels_;
    QHash<QString, QPixmap> icons_;
};

// The application rules list while it exists.
extern TfrmAppRulesList* frmAppRulesList;

}  // namespace pavise
