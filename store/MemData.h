// In-memory record sets that hold the rule tables: typed named fields, a
// current-record cursor, browse/edit/insert states with before/after events,
// an optional sort field and lookups by value. No user-interface code here;
// data-aware controls attach through data links.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace store {

// The numbers are the type codes the table stream stores.
enum TFieldType : std::int16_t {
    ftString = 1,
    ftSmallint = 2,
    ftInteger = 3,
    ftWord = 4,
    ftBoolean = 5,
    ftMemo = 14,
};

enum class TDataSetState { dsInactive, dsBrowse, dsEdit, dsInsert };

// What a data link is told about.
enum class TDataEvent { deDataSetChange, deRecordChange, deStateChange, deFieldChange };

// Raised by the data set for operations its state does not allow, bad values
// and unknown fields.
struct EDatabaseError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Silent abort: an event handler throws it to cancel the operation in progress
// (a post, a scroll) without any message; callers catch it and show nothing.
struct EAbort : std::exception {
    const char* what() const noexcept override { return "Operation aborted"; }
};

// One stored value. Text is held as UTF-8.
struct TFieldValue {
    bool isNull = true;
    std::int32_t number = 0;
    std::string text;
};

class TdxMemData;

class TField {
public:
    TField(TdxMemData& dataSet, std::size_t index, std::string fieldName, TFieldType type, int size);

    const std::string& FieldName() const { return fieldName_; }
    TFieldType DataType() const { return type_; }
    // String(n): n, the capacity in GBK bytes; 0 for the other types.
    int Size() const { return size_; }
    // Bytes of one value in the table stream's descriptor.
    int DataSize() const;
    bool IsText() const { return type_ == ftString || type_ == ftMemo; }
    std::size_t Index() const { return index_; }
    TdxMemData& DataSet() const { return dataSet_; }

    bool IsNull() const;
    // Text fields: the text; numbers: decimal; booleans: "True"/"False"; empty when null.
    std::string AsString() const;
    // Numbers and booleans (1/0); text fields convert their text. Null reads 0.
    std::int32_t AsInteger() const;
    bool AsBoolean() const;

    // Need the data set in edit or insert state. Texts longer than the field's
    // GBK size are cut on a character boundary; numbers outside the type's range
    // and texts that do not convert raise EDatabaseError; text without a GBK
    // form raises platform::EncodingError.
    void SetAsString(std::string_view utf8);
    void SetAsInteger(std::int32_t value);
    void SetAsBoolean(bool value);
    void Clear();

    // Component properties used by the views.
    std::string Name;  // component name, e.g. tblIPRulesRemoteIP
    int Tag = 0;
    std::string EditMask;
    int DisplayWidth = 0;

private:
    void Assign(TFieldValue value);

    TdxMemData& dataSet_;
    std::size_t index_;
    std::string fieldName_;
    TFieldType type_;
    int size_;
};

// Identifies a record across re-sorting; stays valid until the record is deleted.
struct TBookmark {
    int recId = 0;
};

enum TLocateOption : unsigned { loCaseInsensitive = 1, loPartialKey = 2 };

class TdxMemData {
public:
    using TDataSetNotifyEvent = std::function<void(TdxMemData&)>;
    using TDataLink = std::function<void(TDataEvent)>;

    explicit TdxMemData(std::string name = {});
    TdxMemData(const TdxMemData&) = delete;
    TdxMemData& operator=(const TdxMemData&) = delete;

    const std::string& Name() const { return name_; }

    // Field definitions; only while the data set is closed.
    TField& AddField(std::string fieldName, TFieldType type, int size = 0);
    std::size_t FieldCount() const { return fields_.size(); }
    TField& Fields(std::size_t i) const { return *fields_.at(i); }
    // Letter case ignored; nullptr / EDatabaseError when absent.
    TField* FindField(std::string_view fieldName) const;
    TField& FieldByName(std::string_view fieldName) const;

    // Sort field name (empty: records stay in load and insertion order). Records
    // are kept in ascending order of it; equal keys keep RecId order.
    void SetSortedField(std::string fieldName);
    const std::string& SortedField() const { return sortedField_; }

    // Opens empty; fires AfterScroll like every move of the cursor.
    void Open();
    // Drops every record (a pending edit is discarded) and resets the record numbers.
    void Close();
    bool Active() const { return state_ != TDataSetState::dsInactive; }
    TDataSetState State() const { return state_; }

    // Navigation. Each move fires BeforeScroll (which may abort it by throwing),
    // then leaves edit/insert state (posting when modified, else cancelling),
    // moves and fires AfterScroll.
    void First();
    void Last();
    void Next();
    void Prior();
    int MoveBy(int distance);
    bool Bof() const { return bof_; }
    bool Eof() const { return eof_; }
    int RecordCount() const { return static_cast<int>(records_.size()); }
    bool IsEmpty() const { return records_.empty(); }
    // 1-based position of the current record; 0 when empty (or while inserting).
    int RecNo() const;
    // Record number of the current record (load and insertion order), 0 when none.
    int RecId() const;

    // Editing. Edit on an empty data set inserts. Insert places the new record
    // in front of the current one, Append at the end.
    void Edit();
    void Insert();
    void Append();
    // Fires BeforePost (a throw there leaves the state unchanged), stores the
    // buffer, re-sorts, fires AfterPost.
    void Post();
    void Cancel();
    // Deletes the current record (cancels a pending insert instead); fires
    // BeforeScroll, AfterDelete and AfterScroll.
    void Delete();
    bool Modified() const { return modified_; }

    bool Locate(std::string_view fieldName, std::string_view value, unsigned options = 0);

    TBookmark GetBookmark() const { return TBookmark{RecId()}; }
    bool BookmarkValid(TBookmark bookmark) const;
    void GotoBookmark(TBookmark bookmark);

    // Data links are told about changes unless controls are disabled; enabling
    // them again sends one deDataSetChange.
    int AddDataLink(TDataLink link);
    void RemoveDataLink(int id);
    void DisableControls() { ++disableCount_; }
    void EnableControls();
    bool ControlsDisabled() const { return disableCount_ > 0; }

    TDataSetNotifyEvent BeforePost;
    TDataSetNotifyEvent AfterPost;
    TDataSetNotifyEvent AfterDelete;
    TDataSetNotifyEvent BeforeScroll;
    TDataSetNotifyEvent AfterScroll;

    // Bulk access for the table stream: records in the current order, and
    // appending loaded records (each gets the next RecId) without events.
    std::size_t StoredRecordCount() const { return records_.size(); }
    const std::vector<TFieldValue>& StoredRecord(std::size_t i) const { return records_.at(i).values; }
    void AppendLoadedRecord(std::vector<TFieldValue> values);
    // Sorts by the sort field (if any), puts the cursor on the first record and
    // fires AfterScroll.
    void FinishLoading();

private:
    friend class TField;
    struct Record {
        int recId = 0;
        std::vector<TFieldValue> values;
    };

    const TFieldValue* CurrentValue(std::size_t field) const;
    void SetValue(std::size_t field, TFieldValue value);
    void CheckActive() const;
    void CheckBrowseMode();
    void Scroll(const std::function<void()>& move);
    void SetCursor(int index);
    int IndexOfRecId(int recId) const;
    void Sort();
    void SetState(TDataSetState state);
    void Notify(TDataEvent event);
    std::vector<TFieldValue> EmptyValues() const;

    std::string name_;
    std::vector<std::unique_ptr<TField>> fields_;
    std::string sortedField_;
    std::vector<Record> records_;
    TDataSetState state_ = TDataSetState::dsInactive;
    int cursor_ = 0;
    bool bof_ = true;
    bool eof_ = true;
    int nextRecId_ = 1;
    // Edit and insert state work on this copy of the record.
    Record buffer_;
    int insertAt_ = 0;
    bool modified_ = false;
    std::vector<std::pair<int, TDataLink>> links_;
    int nextLinkId_ = 1;
    int disableCount_ = 0;
};

// Binds data-aware controls to a data set; controls go blank and inert while
// the source is disabled.
class TDataSource {
public:
    explicit TDataSource(TdxMemData* dataSet = nullptr) : DataSet(dataSet) {}
    bool Enabled() const { return enabled_; }
    void SetEnabled(bool enabled);

    TdxMemData* DataSet;
    std::function<void()> OnEnabledChange;

private:
    bool enabled_ = true;
};

// ASCII letter case folded; other bytes compared as they are.
bool SameText(std::string_view a, std::string_view b);

}  // namespace store
