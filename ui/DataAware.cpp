/*
 * Connects an in-memory data set to Qt widgets through data links. TMemDataModel offers the stored
 * records to views, and TDataBinder keeps a load and a store function for each bound widget. A
 * user's change puts the data set into edit state and is stored at once, or, for text, only marked
 * until UpdateRecord; events from the data set come back through OnDataEvent and reload the
 * widgets. Both classes keep a reference and take their link off in the destructor, so the data
 * set must outlive them.
 */
#include "ui/DataAware.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSpinBox>

#include "ui/Texts.h"

namespace pavise {

// --------------------------------------------------------------- TMemDataModel

TMemDataModel::TMemDataModel(store::TdxMemData& dataSet, QObject* parent)
    : QAbstractTableModel(parent), dataSet_(dataSet) {
    link_ = dataSet_.AddDataLink([this](store::TDataEvent event) { OnDataEvent(event); });
}

TMemDataModel::~TMemDataModel() { dataSet_.RemoveDataLink(link_); }

int TMemDataModel::rowCount(const QModelIndex& parent) const {
    // The table is flat: a valid parent is a cell, and cells have no children.
    return parent.isValid() ? 0 : static_cast<int>(dataSet_.StoredRecordCount());
}

int TMemDataModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(dataSet_.FieldCount());
}

QVariant TMemDataModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount() || index.column() >= columnCount()) return {};
    const store::TField& field = dataSet_.Fields(index.column());
    const store::TFieldValue& value = dataSet_.StoredRecord(index.row()).at(index.column());
    // The hook is asked for every role, including those the switch below does not answer, such as
    // fonts or colours.
    if (CellData) {
        QVariant custom = CellData(index.row(), field, value, role);
        if (custom.isValid()) return custom;
    }
    switch (role) {
        case Qt::DisplayRole:
            // Null is tested before the type, so an empty number shows as blank and not as its
            // stored number.
            if (value.isNull) return QString();
            if (field.IsText()) return Q(value.text);
            if (field.DataType() == store::ftBoolean)
                return value.number ? QStringLiteral("True") : QStringLiteral("False");
            return value.number;
        case Qt::UserRole: return value.number;
        default: return {};
    }
}

QVariant TMemDataModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (role != Qt::DisplayRole) return {};
    if (orientation == Qt::Vertical) return section + 1;
    if (section < 0 || section >= columnCount()) return {};
    // The titles may be fewer than the columns, or empty in places; those columns show the field's
    // name.
    if (section < static_cast<int>(ColumnTitles.size()) && !ColumnTitles[section].isEmpty())
        return ColumnTitles[section];
    return Q(dataSet_.Fields(section).FieldName());
}

int TMemDataModel::FieldColumn(std::string_view fieldName) const {
    store::TField* field = dataSet_.FindField(fieldName);
    return field ? static_cast<int>(field->Index()) : -1;
}

// RecNo counts from 1 and rows from 0, so record 1 is row 0, and a RecNo of 0 gives -1, no row.
int TMemDataModel::CurrentRow() const { return dataSet_.RecNo() - 1; }

void TMemDataModel::SetCurrentRow(int row) {
    if (row < 0 || row >= rowCount() || row == CurrentRow()) return;
    // MoveBy takes a distance, not a position: going from row 2 to row 5 moves by 3.
    dataSet_.MoveBy(row - CurrentRow());
}

void TMemDataModel::OnDataEvent(store::TDataEvent event) {
    if (event == store::TDataEvent::deFieldChange) {
        // Edits live in the record buffer until posted; the rows show what is stored.
        return;
    }
    // A mere cursor move keeps the model as it is. Other events reset it, which makes views drop
    // their selection and current cell, so the signal below must come after the reset for them to
    // find the row again.
    if (event != store::TDataEvent::deRecordChange) {
        beginResetModel();
        endResetModel();
    }
    emit CurrentRowChanged(CurrentRow());
}

// ----------------------------------------------------------------- TDataBinder

TDataBinder::TDataBinder(store::TdxMemData& dataSet, QObject* parent) : QObject(parent), dataSet_(dataSet) {
    link_ = dataSet_.AddDataLink([this](store::TDataEvent event) { OnDataEvent(event); });
}

TDataBinder::~TDataBinder() { dataSet_.RemoveDataLink(link_); }

TDataBinder::Binding& TDataBinder::Add(QObject* widget, const std::string& fieldName) {
    Field(fieldName);  // an unknown field is a mistake of the form: say so now
    // The signal handlers keep a reference to the binding. Holding it by pointer leaves its
    // address unchanged when the vector grows; bindings stored by value would move and leave those
    // references dangling.
    auto binding = std::make_unique<Binding>();
    binding->widget = widget;
    binding->fieldName = fieldName;
    bindings_.push_back(std::move(binding));
    return *bindings_.back();
}

void TDataBinder::Bind(QLineEdit* edit, const std::string& fieldName) {
    Binding& b = Add(edit, fieldName);
    b.load = [this, edit, fieldName] { edit->setText(Q(Field(fieldName).AsString())); };
    b.store = [this, edit, fieldName] { Field(fieldName).SetAsString(edit->text().toStdString()); };
    // textEdited comes only from the user and not from setText, so loading needs no guard here.
    // The text is just marked, and UpdateRecord writes it later.
    connect(edit, &QLineEdit::textEdited, this, [this, &b] {
        BeginEdit();
        b.typed = true;
    });
    b.load();
}

void TDataBinder::Bind(QPlainTextEdit* edit, const std::string& fieldName) {
    Binding& b = Add(edit, fieldName);
    b.load = [this, edit, fieldName] { edit->setPlainText(Q(Field(fieldName).AsString())); };
    // The editor separates lines with a bare line feed, so "a" and "b" on two lines are stored as
    // "a\r\nb".
    b.store = [this, edit, fieldName] {
        // The memo fields keep the line breaks of their file format.
        Field(fieldName).SetAsString(edit->toPlainText().replace('\n', QStringLiteral("\r\n")).toStdString());
    };
    connect(edit, &QPlainTextEdit::textChanged, this, [this, &b] {
        if (loading_) return;
        BeginEdit();
        b.typed = true;
    });
    // Showing the record is no edit: the memo reports it as a change.
    loading_ = true;
    b.load();
    loading_ = false;
}

void TDataBinder::Bind(QCheckBox* box, const std::string& fieldName) {
    Binding& b = Add(box, fieldName);
    b.load = [this, box, fieldName] { box->setChecked(Field(fieldName).AsBoolean()); };
    b.store = [this, box, fieldName] { Field(fieldName).SetAsBoolean(box->isChecked()); };
    // clicked is not sent by setChecked, so showing a record does not count as an edit.
    connect(box, &QCheckBox::clicked, this, [this, &b] { Changed(b); });
    b.load();
}

void TDataBinder::Bind(QComboBox* box, const std::string& fieldName) {
    Binding& b = Add(box, fieldName);
    b.load = [this, box, fieldName] { box->setCurrentIndex(Field(fieldName).AsInteger()); };
    b.store = [this, box, fieldName] { Field(fieldName).SetAsInteger(box->currentIndex()); };
    connect(box, &QComboBox::activated, this, [this, &b] { Changed(b); });
    b.load();
}

void TDataBinder::Bind(QSpinBox* box, const std::string& fieldName) {
    Binding& b = Add(box, fieldName);
    b.load = [this, box, fieldName] { box->setValue(Field(fieldName).AsInteger()); };
    b.store = [this, box, fieldName] { Field(fieldName).SetAsInteger(box->value()); };
    connect(box, &QSpinBox::valueChanged, this, [this, &b] {
        if (!loading_) Changed(b);
    });
    b.load();
}

void TDataBinder::Bind(QButtonGroup* group, const std::string& fieldName) {
    Binding& b = Add(group, fieldName);
    b.load = [this, group, fieldName] {
        const int value = Field(fieldName).AsInteger();
        if (QAbstractButton* button = group->button(value)) {
            button->setChecked(true);
        } else if (QAbstractButton* checked = group->checkedButton()) {
            // A value no button stands for shows no choice.
            group->setExclusive(false);
            // An exclusive group does not let its checked button be unchecked, so exclusivity is
            // lifted around this call.
            checked->setChecked(false);
            group->setExclusive(true);
        }
    };
    b.store = [this, group, fieldName] { Field(fieldName).SetAsInteger(group->checkedId()); };
    connect(group, &QButtonGroup::idClicked, this, [this, &b] { Changed(b); });
    b.load();
}

void TDataBinder::BeginEdit() {
    // Only browsing needs the switch; a record already being edited or inserted goes on as it is.
    if (dataSet_.State() == store::TDataSetState::dsBrowse) dataSet_.Edit();
}

void TDataBinder::Changed(Binding& binding) {
    if (loading_) return;
    // The widget must still hold the new value when store reads it. Edit changes the state, and
    // OnDataEvent skips its Refresh for dsEdit; reloading there would put the old value back
    // first.
    BeginEdit();
    binding.store();
}

void TDataBinder::Refresh() {
    loading_ = true;
    for (auto& b : bindings_) {
        // The pointer turns null when a widget is destroyed, so its binding stays in the list and
        // is passed over.
        if (!b->widget) continue;
        // Refresh gives up typed text that was not yet written. With the data set closed nothing
        // is loaded, and the widgets keep what they show.
        b->typed = false;
        if (dataSet_.Active()) b->load();
    }
    loading_ = false;
}

void TDataBinder::UpdateRecord() {
    for (auto& b : bindings_) {
        if (!b->widget || !b->typed) continue;
        BeginEdit();
        b->store();
        // The mark is cleared only after the store. Until then a field change event leaves this
        // editor alone, as it does others still waiting, and if the store throws, the text stays
        // marked for another try.
        b->typed = false;
    }
}

void TDataBinder::Submit() {
    UpdateRecord();
    // The state is read after UpdateRecord, because writing the typed text may have just started
    // the edit.
    const auto state = dataSet_.State();
    if (state == store::TDataSetState::dsEdit || state == store::TDataSetState::dsInsert) dataSet_.Post();
}

void TDataBinder::Revert() {
    const auto state = dataSet_.State();
    if (state == store::TDataSetState::dsEdit || state == store::TDataSetState::dsInsert) dataSet_.Cancel();
    // Refresh runs even when there was nothing to cancel, so the widgets end up showing the record
    // with no text marked.
    Refresh();
}

void TDataBinder::OnDataEvent(store::TDataEvent event) {
    // Events raised while widgets are being loaded are ignored, otherwise a load could start
    // another.
    if (loading_) return;
    if (event == store::TDataEvent::deFieldChange) {
        // A field set by code: show it, leaving text still being typed alone.
        loading_ = true;
        for (auto& b : bindings_)
            if (b->widget && !b->typed) b->load();
        loading_ = false;
        return;
    }
    if (event == store::TDataEvent::deStateChange) {
        const auto state = dataSet_.State();
        // Entering edit keeps what the user is typing; anything else shows the record.
        if (state != store::TDataSetState::dsEdit) Refresh();
        // Sent after the widgets are brought up to date, so listeners see them matching the new
        // state.
        emit StateChanged();
        return;
    }
    // What remains, such as a move to another record, reloads everything and drops typed text not
    // yet written.
    Refresh();
}

}  // namespace pavise
