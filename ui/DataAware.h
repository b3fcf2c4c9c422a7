// Data-aware bindings between the in-memory data sets and Qt widgets: a table
// model over a data set for the grids, and a binder that shows the current
// record in editors and writes the user's edits back (submit = post,
// revert = cancel).
#pragma once

#include <QAbstractTableModel>
#include <QObject>
#include <QPointer>
#include <functional>
#include <string>
#include <vector>

#include "store/MemData.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLineEdit;
class QPlainTextEdit;
class QSpinBox;

namespace pavise {

// Rows are the data set's stored records in their current order, columns its
// fields. The data set's cursor is the current row; views follow it through
// CurrentRowChanged and move it with SetCurrentRow.
class TMemDataModel : public QAbstractTableModel {
    Q_OBJECT
public:
    using TCellData =
        std::function<QVariant(int row, const store::TField& field, const store::TFieldValue& value, int role)>;

    TMemDataModel(store::TdxMemData& dataSet, QObject* parent = nullptr);
    ~TMemDataModel() override;

    store::TdxMemData& DataSet() const { return dataSet_; }
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    // Display role: the field's text (booleans "True"/"False"); user role: the
    // integer value. CellData, when set, answers first; an invalid QVariant
    // from it falls back to these. A view that paints a cell otherwise gives
    // the painted text as display text through it, and a picture's meaning as
    // Qt::AccessibleTextRole, so assistive tools read what the screen shows.
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    // Column of a field, -1 when the data set has no such field.
    int FieldColumn(std::string_view fieldName) const;

    int CurrentRow() const;
    // Moves the cursor (BeforeScroll may refuse: the EAbort or error goes on).
    void SetCurrentRow(int row);

    TCellData CellData;
    std::vector<QString> ColumnTitles;  // by column; the field name where missing

signals:
    void CurrentRowChanged(int row);

private:
    void OnDataEvent(store::TDataEvent event);

    store::TdxMemData& dataSet_;
    int link_ = 0;
};

// Shows the fields of the data set's current record in the bound widgets and
// writes the user's changes into them, putting the data set into edit state on
// the first change. Submit posts, Revert cancels; their exceptions (a refused
// post, a value the field does not take) go to the caller.
class TDataBinder : public QObject {
    Q_OBJECT
public:
    explicit TDataBinder(store::TdxMemData& dataSet, QObject* parent = nullptr);
    ~TDataBinder() override;

    void Bind(QLineEdit* edit, const std::string& fieldName);
    void Bind(QPlainTextEdit* edit, const std::string& fieldName);
    void Bind(QCheckBox* box, const std::string& fieldName);
    // The item index is the field's integer value.
    void Bind(QComboBox* box, const std::string& fieldName);
    void Bind(QSpinBox* box, const std::string& fieldName);
    // The checked button's id is the field's integer value (a radio group).
    void Bind(QButtonGroup* group, const std::string& fieldName);

    // Shows the current record again in every widget.
    void Refresh();
    // Writes typed text still held by the editors into the record.
    void UpdateRecord();
    // UpdateRecord, then Post when the data set is being edited or inserted.
    void Submit();
    void Revert();

    store::TdxMemData& DataSet() const { return dataSet_; }

signals:
    // After the data set's state changed (browse, edit, insert).
    void StateChanged();

private:
    struct Binding {
        QPointer<QObject> widget;
        std::string fieldName;
        std::function<void()> load;   // record → widget
        std::function<void()> store;  // widget → record
        bool typed = false;           // text typed but not yet written
    };
    Binding& Add(QObject* widget, const std::string& fieldName);
    void BeginEdit();
    void Changed(Binding& binding);
    void OnDataEvent(store::TDataEvent event);
    store::TField& Field(const std::string& name) const { return dataSet_.FieldByName(name); }

    store::TdxMemData& dataSet_;
    std::vector<std::unique_ptr<Binding>> bindings_;
    int link_ = 0;
    bool loading_ = false;
};

}  // namespace pavise
