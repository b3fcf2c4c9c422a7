/*
 * Shows the rules of tblIPRules in a grid, with a toolbar above it and a description memo below,
 * and turns clicks into changes of that table. The table's cursor is the shared state: selecting a
 * cell moves it through the model, a move made elsewhere comes back to the grid through
 * FollowCursor, and the handlers act on the record it stands on. The constructor opens the table
 * before the model, the delegate and the memo binder are built on it; the destructor takes them
 * down before closing it. Table edits run inside Guarded, so a failing one ends in an error box.
 */
#include "ui/IPRulesList.h"

#include <QHeaderView>
#include <QPainter>
#include <QPlainTextEdit>
#include <QStyledItemDelegate>
#include <QVBoxLayout>
#include <algorithm>
#include <memory>
#include <optional>

#include "store/ConfigData.h"
#include "store/Dialogs.h"
#include "store/TDM.h"
#include "store/Utilities.h"
#include "ui/ColourScheme.h"
#include "ui/Colours.h"
#include "ui/Console.h"
#include "ui/DataAware.h"
#include "ui/IPRulesEdit.h"
#include "ui/Pictures.h"
#include "ui/ProgramServices.h"
#include "ui/Tag.h"
#include "ui/Texts.h"

namespace pavise {

// The constructor does not set this; the destructor resets it only if it still points to the
// instance being destroyed.
TfrmIPRulesList* frmIPRulesList = nullptr;

namespace {

constexpr int kTextDeleteRule = 30002;
constexpr int kTextAny = 60001;
constexpr int kTextLan = 60002;
constexpr int kTextAnyPort = 60010;
constexpr int kPriorityStep = 10;

struct TColumn {
    const char* field;
    const char* title;
    int width;  // 0: the grid's default
};
// The order here is the left-to-right order on screen, whatever the order of the fields in the
// table. A field that is not listed keeps its grid column but stays hidden.
const TColumn kColumns[] = {
    {"Use", " ", 23},
    {"FilterAction", "动作", 32},
    {"Name", "名称", 205},
    {"ProtocolOnIP", "协议", 38},
    {"Direction", "方向", 31},
    {"RemoteIP", "对方IP", 124},
    {"RemotePort", "对方端口", 51},
    {"LocalPort", "本机端口", 0},
};

// Texts of the system's inactive captions: how a rule that is off is drawn.
const QColor kInactiveCaptionText(0x80, 0x80, 0x80);

// Declared ahead because the delegate uses it before its definition.
std::int32_t FieldValue(const store::TdxMemData& table, int row, std::string_view name);

// grdIPRulesDrawColumnCell: texts worked out from several fields, icons by
// field value + the field's Tag, the whole row greyed while the rule is off.
class TRuleCellDelegate : public QStyledItemDelegate {
public:
    // Keeps a reference, so the table has to outlive the delegate.
    explicit TRuleCellDelegate(store::TdxMemData& table, QObject* parent)
        : QStyledItemDelegate(parent), table_(table) {}

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        // A cell whose row lies beyond the stored records is left unpainted instead of reading a
        // record that is not there.
        if (index.row() >= static_cast<int>(table_.StoredRecordCount())) return;
        // The model column doubles as the field index. This survives BuildGrid's reordering,
        // because moving header sections changes only their visual positions.
        const store::TField& field = table_.Fields(index.column());
        const bool off = FieldValue(table_, index.row(), "Use") == 0;
        const bool selected = option.state & QStyle::State_Selected;
        const std::optional<QString> text = IPRuleCellText(table_, index.row(), field.FieldName());

        // The option is const, so the grey goes into a copy. Both text colours change, which keeps
        // a rule that is off grey even while its cell is selected.
        QStyleOptionViewItem shown = option;
        if (off) {
            shown.palette.setColor(QPalette::Text, kInactiveCaptionText);
            shown.palette.setColor(QPalette::HighlightedText, kInactiveCaptionText);
        }
        // A cell with no composed text and a negative Tag, which means no icon, is an ordinary one
        // and goes to Qt's own painting.
        if (!text && field.Tag < 0) {
            QStyledItemDelegate::paint(painter, shown, index);
            return;
        }
        painter->save();
        // Cells painted by hand get no background from Qt, so the selection or base colour is
        // filled in first.
        painter->fillRect(option.rect, selected ? shown.palette.highlight() : shown.palette.base());
        painter->setClipRect(option.rect);
        if (text) {
            painter->setPen(shown.palette.color(selected ? QPalette::HighlightedText : QPalette::Text));
            // drawText takes the baseline, not the top of the text, so the ascent is added: with a
            // cell top of 36 and an ascent of 11 the baseline is at 49.
            painter->drawText(option.rect.left() + 2, option.rect.top() + 2 + option.fontMetrics.ascent(), *text);
        } else {
            // Tag is the picture index for the value 0, and the value counts on from there: Tag 10
            // with value 1 gives picture 11.
            const int image = FieldValue(table_, index.row(), field.FieldName()) + field.Tag;
            Img16Icon(image).paint(painter, QRect(option.rect.topLeft(), QSize(16, 16)));
        }
        painter->restore();
    }

private:
    store::TdxMemData& table_;
};

// Reads a stored record by its row and leaves the table's cursor alone, so painting cannot change
// which record is current.
std::int32_t FieldValue(const store::TdxMemData& table, int row, std::string_view name) {
    return table.StoredRecord(row).at(table.FieldByName(name).Index()).number;
}

// A first port of 0 means any port, whatever the last one holds. Otherwise 80 and 0 give "80", and
// 80 and 90 give "80 - 90".
QString PortRange(std::int32_t first, std::int32_t last) {
    if (first == 0) return LoadText(kTextAnyPort);
    if (last > 0) return QString::number(first) + QStringLiteral(" - ") + QString::number(last);
    return QString::number(first);
}

// Errors of the data set and the files end the operation with the standard
// error box; an abort ends it silently.
template <typename Operation>
void Guarded(Operation operation) {
    // EAbort is caught ahead of std::exception, so an abort never gets to the error box. An
    // exception of any other kind passes through to the caller.
    try {
        operation();
    } catch (const store::EAbort&) {
    } catch (const std::exception& error) {
        store::ShowError(error);
    }
}

// The grid is told once, at the end, about what a multi-step change did.
class TControlsOff {
public:
    // Pairs DisableControls with EnableControls even when the scope is left by an exception.
    // Copying is forbidden because a copy would enable the controls once more than they were
    // disabled.
    explicit TControlsOff(store::TdxMemData& table) : table_(table) { table_.DisableControls(); }
    ~TControlsOff() { table_.EnableControls(); }
    TControlsOff(const TControlsOff&) = delete;
    TControlsOff& operator=(const TControlsOff&) = delete;

private:
    store::TdxMemData& table_;
};

TepShadowBtn* ToolButton(QWidget* parent, const QPixmap& glyph, const QString& hint, int left) {
    auto* button = new TepShadowBtn(parent);
    button->Glyph = glyph;
    button->Radius = 6;
    button->ShadowOffset = 3;
    button->Colour = BandColour();
    button->setToolTip(hint);
    Place(button, left, 0, 37, 22);
    return button;
}

}  // namespace

// Used by both the delegate and the model's CellData, so the text painted and the text the model
// reports come from one place.
std::optional<QString> IPRuleCellText(const store::TdxMemData& table, int row, std::string_view field) {
    if (field == "ProtocolOnIP") return Q(store::ProtocolName(FieldValue(table, row, field)));
    if (field == "RemotePort")
        return PortRange(FieldValue(table, row, "RemotePort"), FieldValue(table, row, "RemotePort2"));
    if (field == "LocalPort")
        return PortRange(FieldValue(table, row, "LocalPort"), FieldValue(table, row, "LocalPort2"));
    if (field == "RemoteIP") {
        switch (FieldValue(table, row, "RemoteIPType")) {
            // The address type decides what is shown; the stored address is read only for a single
            // address or a network.
            case store::ritLocalNet: return LoadText(kTextLan);
            case store::ritAddress:
            case store::ritNetwork:
                return Q(table.StoredRecord(row).at(table.FieldByName(field).Index()).text).remove(u' ');
            default: return LoadText(kTextAny);
        }
    }
    return std::nullopt;
}

TfrmIPRulesList::TfrmIPRulesList(TProgramServices& services, QWidget* parent) : QWidget(parent), services_(services) {
    setObjectName(QStringLiteral("frmIPRulesList"));
    resize(422, 346);
    setFont(FormFont(12));
    setAutoFillBackground(true);
    auto* layout = ColumnLayout(this);
    Panel1 = TitleStrip(this, layout);
    Label1 = new QLabel(QStringLiteral("自定义IP规则"), Panel1);
    Label1->setFont(FormFont(12, true));
    SetTransparent(Label1, true);
    Place(Label1, 8, 0, 92, 22);
    btnNew = ToolButton(Panel1, NewRuleGlyph(), QStringLiteral("增加"), 103);
    btnEdit = ToolButton(Panel1, EditRuleGlyph(), QStringLiteral("修改"), 144);
    btnDelete = ToolButton(Panel1, DeleteRuleGlyph(), QStringLiteral("删除"), 186);
    btnSave = ToolButton(Panel1, SaveGlyph(), QStringLiteral("保存/应用"), 227);
    btnMoveUp = ToolButton(Panel1, MoveUpGlyph(), QStringLiteral("上移"), 269);
    btnMoveDown = ToolButton(Panel1, MoveDownGlyph(), QStringLiteral("下移"), 310);
    connect(btnNew, &QAbstractButton::clicked, this, &TfrmIPRulesList::btnNewClick);
    connect(btnEdit, &QAbstractButton::clicked, this, &TfrmIPRulesList::btnEditClick);
    connect(btnDelete, &QAbstractButton::clicked, this, &TfrmIPRulesList::btnDeleteClick);
    connect(btnSave, &QAbstractButton::clicked, this, &TfrmIPRulesList::btnSaveClick);
    connect(btnMoveUp, &QAbstractButton::clicked, this, &TfrmIPRulesList::btnMoveUpClick);
    connect(btnMoveDown, &QAbstractButton::clicked, this, &TfrmIPRulesList::btnMoveDownClick);

    // The table has to be open before BuildGrid, which sizes the column titles by its fields and
    // looks fields up by name.
    FormCreate();
    BuildGrid();
    layout->addWidget(grdIPRules, 1);

    DBMemo1 = new QPlainTextEdit(this);
    DBMemo1->setReadOnly(true);
    DBMemo1->setFixedHeight(89);
    layout->addWidget(DBMemo1);
    memoBinder_ = new TDataBinder(Table(), this);
    memoBinder_->Bind(DBMemo1, "FilterDesc");
}

TfrmIPRulesList::~TfrmIPRulesList() {
    // Runs while the child widgets still exist. Left to QWidget's destructor, they would go only
    // after the table had been closed.
    FormDestroy();
    if (frmIPRulesList == this) frmIPRulesList = nullptr;
}

// The table belongs to the data module; this form opens and closes it but does not own it.
store::TdxMemData& TfrmIPRulesList::Table() const { return store::DM->tblIPRules; }

void TfrmIPRulesList::FormCreate() {
    editor_ = nullptr;
    store::DM->OpenIPRules();
}

void TfrmIPRulesList::FormDestroy() {
    // The editor is a child of this widget but is deleted here so that it too is gone before the
    // table closes. The pointer may be null if no editor was ever shown.
    delete editor_;
    // The views let go of the table before it closes: closing tells them.
    delete memoBinder_;
    memoBinder_ = nullptr;
    // The grid goes before the model it displays, and takes its child, the delegate, with it.
    // FollowCursor checks the null pointer set next, so a late cursor signal does nothing.
    delete grdIPRules;
    grdIPRules = nullptr;
    delete model_;
    model_ = nullptr;
    // Unsaved changes go; the next user reloads the table from IPRule.dat.
    Table().Close();
}

void TfrmIPRulesList::BuildGrid() {
    model_ = new TMemDataModel(Table(), this);
    // Sized for every field, since titles are assigned below by column index, not in sequence.
    model_->ColumnTitles.resize(Table().FieldCount());
    // What the delegate paints: texts made of several fields, pictures by value + Tag.
    model_->CellData = [this](int row, const store::TField& field, const store::TFieldValue& value, int role) {
        if (role == Qt::DisplayRole) {
            if (std::optional<QString> text = IPRuleCellText(Table(), row, field.FieldName())) return QVariant(*text);
            // An icon field reports an empty string, so its bare number is not offered as the
            // cell's text.
            if (field.Tag >= 0) return QVariant(QString());
        }
        // Gives assistive tools the meaning of the icon, using the same value + Tag sum as the
        // delegate.
        if (role == Qt::AccessibleTextRole && field.Tag >= 0) return QVariant(Img16Meaning(value.number + field.Tag));
        return QVariant();
    };
    grdIPRules = new QTableView(this);
    grdIPRules->setModel(model_);
    // setItemDelegate does not take ownership; the grid as parent is what deletes the delegate.
    grdIPRules->setItemDelegate(new TRuleCellDelegate(Table(), grdIPRules));
    grdIPRules->setEditTriggers(QAbstractItemView::NoEditTriggers);
    grdIPRules->setSelectionMode(QAbstractItemView::SingleSelection);
    grdIPRules->setSelectionBehavior(QAbstractItemView::SelectItems);
    grdIPRules->setShowGrid(true);
    grdIPRules->setWordWrap(false);
    grdIPRules->verticalHeader()->setDefaultSectionSize(18);
    grdIPRules->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    grdIPRules->verticalHeader()->hide();
    QHeaderView* header = grdIPRules->horizontalHeader();
    header->setSectionResizeMode(QHeaderView::Interactive);
    header->setHighlightSections(false);
    header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    header->setFixedHeight(19);
    // Hides every column first, so a field added to the table later stays out of sight until
    // kColumns names it.
    for (int column = 0; column < model_->columnCount(); ++column) grdIPRules->setColumnHidden(column, true);
    int visual = 0;
    for (const TColumn& c : kColumns) {
        const int column = model_->FieldColumn(c.field);
        model_->ColumnTitles[column] = QString::fromUtf8(c.title);
        grdIPRules->setColumnHidden(column, false);
        // moveSection works with visual positions, and each move shifts the sections between. The
        // current position is therefore asked again every round: moving the one at 5 to 0 pushes 0
        // to 4 one place right.
        header->moveSection(header->visualIndex(column), visual++);
        grdIPRules->setColumnWidth(column, c.width ? c.width : 64);
    }

    // Selection and cursor drive each other: a new current cell sets the model's row, whose signal
    // calls FollowCursor. The loop ends there, because the grid is already on that row.
    connect(grdIPRules->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex& current) {
                if (current.isValid()) model_->SetCurrentRow(current.row());
            });
    connect(model_, &TMemDataModel::CurrentRowChanged, this, &TfrmIPRulesList::FollowCursor);
    connect(grdIPRules, &QAbstractItemView::clicked, this, &TfrmIPRulesList::grdIPRulesCellClick);
    connect(grdIPRules, &QAbstractItemView::doubleClicked, this, &TfrmIPRulesList::grdIPRulesDblClick);
    // No signal has announced the starting row yet, so the grid is put on it by hand.
    FollowCursor(model_->CurrentRow());
}

int TfrmIPRulesList::FieldColumn(const char* fieldName) const { return model_->FieldColumn(fieldName); }

void TfrmIPRulesList::FollowCursor(int row) {
    // There is nothing to follow once the grid is deleted or when there is no current row.
    if (!grdIPRules || row < 0) return;
    const QModelIndex current = grdIPRules->currentIndex();
    // Keeps the user's column when the row changes. With no current cell yet it takes the name, a
    // column that is shown.
    const int column = current.isValid() ? current.column() : FieldColumn("Name");
    if (current.isValid() && current.row() == row) return;
    grdIPRules->setCurrentIndex(model_->index(row, column));
}

// -------------------------------------------------------------------- handlers

void TfrmIPRulesList::grdIPRulesCellClick(const QModelIndex& index) {
    store::TdxMemData& table = Table();
    // The press that begins a click has already made this row current, so the table's cursor is on
    // the clicked rule. A RecNo below 1 means there is no record to switch.
    if (table.RecNo() < 1 || index.column() != FieldColumn("Use")) return;
    Guarded([&] {
        table.Edit();
        store::TField& use = table.FieldByName("Use");
        // Any value other than kRuleInUse counts as off and becomes in use.
        use.SetAsInteger(use.AsInteger() == store::kRuleInUse ? 0 : store::kRuleInUse);
        table.Post();
    });
}

void TfrmIPRulesList::grdIPRulesDblClick() {
    // A separate editor for this one call, not the cached one. It has no parent, so the unique_ptr
    // is its only owner and destroys it once exec returns.
    const std::unique_ptr<TfrmIPRulesEdit> editor = std::make_unique<TfrmIPRulesEdit>(nullptr);
    ApplyColourScheme(editor.get());
    editor->exec();
}

TfrmIPRulesEdit* TfrmIPRulesList::Editor() const { return editor_; }

void TfrmIPRulesList::ShowEditor() {
    // Built on first use and kept for later calls, so the colour scheme is applied only once. The
    // callers prepare the record first.
    if (!editor_) {
        editor_ = new TfrmIPRulesEdit(this);
        ApplyColourScheme(editor_);
    }
    editor_->exec();
}

void TfrmIPRulesList::btnEditClick() {
    // On an empty table this inserts: the editor opens on a new rule.
    Guarded([this] { Table().Edit(); });
    ShowEditor();
}

void TfrmIPRulesList::btnNewClick() {
    store::TdxMemData& table = Table();
    // Last in whichever protocol group the user puts it, so moving it means something.
    std::int32_t lastPriority = 0;
    // The index is looked up once, and the loop reads stored records directly, so the cursor does
    // not move during the search.
    const std::size_t priority = table.FieldByName("Priority").Index();
    for (std::size_t i = 0; i < table.StoredRecordCount(); ++i)
        lastPriority = std::max(lastPriority, table.StoredRecord(i).at(priority).number);
    Guarded([&] {
        table.Append();
        const store::TDM& dm = *store::DM;
        dm.tblIPRulesEtherType->SetAsInteger(store::kEtherTypeIPv4);
        dm.tblIPRulesICMPType->SetAsInteger(store::kNoICMPCondition);
        dm.tblIPRulesICMPCode->SetAsInteger(store::kNoICMPCondition);
        // Stored priorities 10, 20 and 40 give the new rule 50; an empty table gives 10. There is
        // no Post here: the record is still being inserted when the editor opens on it.
        dm.tblIPRulesPriority->SetAsInteger(lastPriority + kPriorityStep);
        dm.tblIPRulesUse->SetAsInteger(store::kRuleInUse);
    });
    ShowEditor();
}

void TfrmIPRulesList::btnDeleteClick() {
    // Checked before asking, so no confirmation appears when there is nothing to delete.
    if (Table().IsEmpty()) return;
    if (services_.AskConfirm(LoadText(kTextDeleteRule)) != store::kAnswerOk) return;
    // Both steps share one Guarded call: if the deletion fails, nothing is saved.
    Guarded([this] {
        Table().Delete();
        store::DM->SaveIPRules();
    });
}

void TfrmIPRulesList::MoveRule(int step) {
    store::TdxMemData& table = Table();
    if (table.IsEmpty()) return;
    Guarded([&] {
        store::TField& priority = table.FieldByName("Priority");
        store::TField& protocol = table.FieldByName("ProtocolOnIP");
        // Marks the record itself, so it can be found again after the cursor has moved and the
        // neighbour has been posted.
        const store::TBookmark moving = table.GetBookmark();
        // The field objects always read the current record, so these values must be taken before
        // the cursor steps to the neighbour.
        const std::int32_t p1 = priority.AsInteger();
        const std::int32_t x1 = protocol.AsInteger();
        std::int32_t p2 = 0;
        bool swapped = false;
        // Declared outside the try block, so it ends after the cursor is back on the moved rule
        // and the grid never shows the steps between.
        const TControlsOff off(table);
        try {
            if (step < 0)
                table.Prior();
            else
                table.Next();
            // From the first or last record the step finds no neighbour, which Bof or Eof reports.
            const bool ranOff = step < 0 ? table.Bof() : table.Eof();
            // Rules trade places only within one protocol. At the border of a group the button
            // changes nothing.
            if (!ranOff && protocol.AsInteger() == x1) {
                // Must be read before the neighbour's priority is overwritten below.
                p2 = priority.AsInteger();
                table.Edit();
                priority.SetAsInteger(p1);
                table.Post();
                swapped = true;
            }
        } catch (...) {
            table.GotoBookmark(moving);
            throw;
        }
        // Also needed when nothing was swapped, because the step has already moved the cursor.
        table.GotoBookmark(moving);
        // Second half of the swap. Moving a rule of priority 20 up past one of 10 first posts 20
        // on the neighbour, then 10 on this rule.
        if (swapped) {
            table.Edit();
            priority.SetAsInteger(p2);
            table.Post();
        }
    });
}

void TfrmIPRulesList::btnMoveUpClick() { MoveRule(-1); }
void TfrmIPRulesList::btnMoveDownClick() { MoveRule(+1); }

void TfrmIPRulesList::btnSaveClick() {
    store::TdxMemData& table = Table();
    Guarded([&] {
        // Remembers the user's place, since saving and applying may move the cursor. It is tested
        // before use because the record may no longer be found.
        const store::TBookmark current = table.GetBookmark();
        const TControlsOff off(table);
        try {
            // Saving comes first: if it throws, the level is not chosen.
            store::DM->SaveIPRules();
            // The custom level, compiled from this table and loaded into the
            // daemon; the console shows its pointer on the custom box when it
            // repaints.
            services_.ChooseLevel(store::slCustom);
            if (frmConsole) frmConsole->update();
        } catch (...) {
            if (table.BookmarkValid(current)) table.GotoBookmark(current);
            throw;
        }
        if (table.BookmarkValid(current)) table.GotoBookmark(current);
    });
}

}  // namespace pavise
