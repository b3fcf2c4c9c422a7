/*
 * Keeps a table in memory as typed fields, records in sort order and a cursor. A TField reads
 * through CurrentValue, which picks the edit copy or the record under the cursor; its setters
 * convert the value, then reach SetValue, which changes only the edit copy. Post stores that copy,
 * re-sorts and finds the record again by its recId, because positions change. Navigation runs
 * through Scroll, which settles a pending edit before moving, and Notify tells the data links.
 * Fields must be added before Open, since a record carries one value per field.
 */
#include "store/MemData.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "platform/Gbk.h"

namespace store {
namespace {

char FoldCase(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Sort uses this to skip a conversion, as ASCII text has the same bytes in UTF-8 and GBK.
bool IsAscii(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// std::from_chars accepts neither blanks nor a leading plus, so both are removed first. It must
// also stop exactly at the end: " +12 " gives 12, while "12a" throws. The 64-bit result lets
// SetAsString notice a number that does not fit 32 bits.
std::int64_t ParseInteger(std::string_view text) {
    std::string_view digits = Trim(text);
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
        throw EDatabaseError("'" + std::string(text) + "' is not a valid integer value");
    return value;
}

// Stricter than SetAsInteger on a boolean field: the text "2" throws here, while the number 2 is
// stored as 1.
bool ParseBoolean(std::string_view text) {
    const std::string_view t = Trim(text);
    for (const char* yes : {"true", "t", "yes", "y", "1"})
        if (SameText(t, yes)) return true;
    for (const char* no : {"false", "f", "no", "n", "0"})
        if (SameText(t, no)) return false;
    throw EDatabaseError("'" + std::string(text) + "' is not a valid boolean value");
}

std::string ValueText(TFieldType type, const TFieldValue& v) {
    if (v.isNull) return {};
    switch (type) {
        case ftString:
        case ftMemo: return v.text;
        case ftBoolean: return v.number ? "True" : "False";
        default: return std::to_string(v.number);
    }
}

}  // namespace

// Compares byte by byte, so letters outside ASCII must match exactly. The size test comes first
// and keeps b[i] in range.
bool SameText(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (FoldCase(a[i]) != FoldCase(b[i])) return false;
    return true;
}

// ---------------------------------------------------------------- TField

TField::TField(TdxMemData& dataSet, std::size_t index, std::string fieldName, TFieldType type, int size)
    : dataSet_(dataSet),
      index_(index),
      fieldName_(std::move(fieldName)),
      type_(type),
      size_(type == ftString ? size : 0) {}

// A String(20) field gives 21. The default branch covers Smallint, Word and Boolean.
int TField::DataSize() const {
    switch (type_) {
        case ftString: return size_ + 1;
        case ftInteger: return 4;
        case ftMemo: return 0;
        default: return 2;
    }
}

bool TField::IsNull() const {
    const TFieldValue* v = dataSet_.CurrentValue(index_);
    return !v || v->isNull;
}

std::string TField::AsString() const {
    const TFieldValue* v = dataSet_.CurrentValue(index_);
    return v ? ValueText(type_, *v) : std::string();
}

std::int32_t TField::AsInteger() const {
    const TFieldValue* v = dataSet_.CurrentValue(index_);
    if (!v || v->isNull) return 0;
    if (IsText()) return static_cast<std::int32_t>(ParseInteger(v->text));
    return v->number;
}

bool TField::AsBoolean() const {
    const TFieldValue* v = dataSet_.CurrentValue(index_);
    if (!v || v->isNull) return false;
    if (IsText()) return ParseBoolean(v->text);
    return v->number != 0;
}

// Empty text is stored as null whatever the type. Conversion and checks come before Assign, so a
// value that throws leaves the edit copy as it was.
void TField::SetAsString(std::string_view utf8) {
    if (utf8.empty()) return Clear();
    TFieldValue v;
    v.isNull = false;
    switch (type_) {
        case ftString: {
            const std::string gbk = platform::Utf8ToGbk(utf8);
            // size_ counts GBK bytes, not characters: with size 3, two double-byte characters need
            // 4 bytes and only the first is kept. Text that fits is stored as given, without a
            // round trip through GBK.
            const std::string_view kept = platform::GbkPrefix(gbk, static_cast<std::size_t>(size_));
            if (kept.empty()) return Clear();
            v.text = kept.size() == gbk.size() ? std::string(utf8) : platform::GbkToUtf8(kept);
            break;
        }
        case ftMemo:
            platform::Utf8ToGbk(utf8);  // must be storable
            v.text = std::string(utf8);
            break;
        case ftBoolean: v.number = ParseBoolean(utf8) ? 1 : 0; break;
        default: {
            const std::int64_t n = ParseInteger(utf8);
            // Has to precede the cast, which would turn 4294967297 into 1. The narrower Word and
            // Smallint limits are left to SetAsInteger.
            if (n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max())
                throw EDatabaseError("'" + std::string(utf8) + "' is not a valid integer value");
            return SetAsInteger(static_cast<std::int32_t>(n));
        }
    }
    Assign(std::move(v));
}

void TField::SetAsInteger(std::int32_t value) {
    if (IsText()) return SetAsString(std::to_string(value));
    std::int32_t lo = std::numeric_limits<std::int32_t>::min(), hi = std::numeric_limits<std::int32_t>::max();
    if (type_ == ftWord) lo = 0, hi = 65535;
    if (type_ == ftSmallint) lo = -32768, hi = 32767;
    // Any non-zero number becomes 1, so a boolean field never fails the range test below.
    if (type_ == ftBoolean) value = value != 0;
    if (value < lo || value > hi)
        throw EDatabaseError(std::to_string(value) + " is not a valid value for field '" + fieldName_ +
                             "'. The allowed range is " + std::to_string(lo) + " to " + std::to_string(hi));
    TFieldValue v;
    v.isNull = false;
    v.number = value;
    Assign(std::move(v));
}

void TField::SetAsBoolean(bool value) {
    if (IsText()) return SetAsString(value ? "True" : "False");
    SetAsInteger(value ? 1 : 0);
}

void TField::Clear() { Assign(TFieldValue{}); }

void TField::Assign(TFieldValue value) { dataSet_.SetValue(index_, std::move(value)); }

// ---------------------------------------------------------------- TdxMemData

TdxMemData::TdxMemData(std::string name) : name_(std::move(name)) {}

// Refused while open because existing records would lack a value for the new field. The field's
// index is its position in fields_, and the unique_ptr keeps the returned reference valid when the
// vector grows.
TField& TdxMemData::AddField(std::string fieldName, TFieldType type, int size) {
    if (Active()) throw EDatabaseError(name_ + ": cannot add fields to an open dataset");
    if (FindField(fieldName)) throw EDatabaseError(name_ + ": duplicate field name '" + fieldName + "'");
    fields_.push_back(std::make_unique<TField>(*this, fields_.size(), std::move(fieldName), type, size));
    return *fields_.back();
}

TField* TdxMemData::FindField(std::string_view fieldName) const {
    for (const auto& f : fields_)
        if (SameText(f->FieldName(), fieldName)) return f.get();
    return nullptr;
}

TField& TdxMemData::FieldByName(std::string_view fieldName) const {
    if (TField* f = FindField(fieldName)) return *f;
    throw EDatabaseError(name_ + ": Field '" + std::string(fieldName) + "' not found");
}

// In edit or insert state only the name is stored: Post writes an edited record back at cursor_,
// so the records must not be reordered under it. That Post then sorts by the new field.
void TdxMemData::SetSortedField(std::string fieldName) {
    sortedField_ = std::move(fieldName);
    if (Active() && state_ == TDataSetState::dsBrowse) {
        Sort();
        Notify(TDataEvent::deDataSetChange);
    }
}

// Has no effect on an open table, whose records stay. To empty one, call Close first, as
// ReadProtocolText does.
void TdxMemData::Open() {
    if (Active()) return;
    records_.clear();
    cursor_ = 0;
    bof_ = eof_ = true;
    SetState(TDataSetState::dsBrowse);
    if (AfterScroll) AfterScroll(*this);
    Notify(TDataEvent::deDataSetChange);
}

void TdxMemData::Close() {
    if (!Active()) return;
    records_.clear();
    // Numbering starts again at 1, so a bookmark taken before Close may match a different record
    // after reloading.
    nextRecId_ = 1;
    cursor_ = 0;
    bof_ = eof_ = true;
    modified_ = false;
    SetState(TDataSetState::dsInactive);
    Notify(TDataEvent::deDataSetChange);
}

void TdxMemData::CheckActive() const {
    if (!Active()) throw EDatabaseError(name_ + ": Cannot perform this operation on a closed dataset");
}

// May post, and so re-sort and move cursor_. Code that needs a position must work it out after
// this call.
void TdxMemData::CheckBrowseMode() {
    CheckActive();
    if (state_ == TDataSetState::dsEdit || state_ == TDataSetState::dsInsert) {
        if (modified_)
            Post();
        else
            Cancel();
    }
}

// The move callback runs after the pending edit is settled, so it has to compute its target inside
// itself, not before the call. If BeforeScroll throws, the edit and the cursor are still untouched
// by this method.
void TdxMemData::Scroll(const std::function<void()>& move) {
    CheckActive();
    if (BeforeScroll) BeforeScroll(*this);
    CheckBrowseMode();
    move();
    if (AfterScroll) AfterScroll(*this);
    Notify(TDataEvent::deRecordChange);
}

// Clamps the index to the existing records, or to 0 when there are none. With records present both
// flags are cleared, so First, Last and MoveBy set theirs after this call.
void TdxMemData::SetCursor(int index) {
    const int n = RecordCount();
    cursor_ = std::clamp(index, 0, std::max(n - 1, 0));
    bof_ = eof_ = (n == 0);
}

void TdxMemData::First() {
    Scroll([this] {
        SetCursor(0);
        bof_ = true;
    });
}

void TdxMemData::Last() {
    Scroll([this] {
        SetCursor(RecordCount() - 1);
        eof_ = true;
    });
}

void TdxMemData::Next() { MoveBy(1); }
void TdxMemData::Prior() { MoveBy(-1); }

int TdxMemData::MoveBy(int distance) {
    int moved = 0;
    Scroll([&] {
        // With 5 records and cursor_ at 3, MoveBy(3) clamps 6 to 4, returns 1 and sets eof_.
        // Landing exactly on the last record leaves eof_ false; only the next step forward sets
        // it.
        const int target = std::clamp(cursor_ + distance, 0, std::max(RecordCount() - 1, 0));
        moved = target - cursor_;
        SetCursor(target);
        if (moved != distance) (distance > 0 ? eof_ : bof_) = true;
    });
    return moved;
}

int TdxMemData::RecNo() const {
    if (!Active() || records_.empty() || state_ == TDataSetState::dsInsert) return 0;
    return cursor_ + 1;
}

// A record being inserted has no number yet and gives 0. Numbers start at 1, so a bookmark taken
// then is not valid.
int TdxMemData::RecId() const {
    if (state_ == TDataSetState::dsEdit) return buffer_.recId;
    if (state_ != TDataSetState::dsBrowse || records_.empty()) return 0;
    return records_[cursor_].recId;
}

std::vector<TFieldValue> TdxMemData::EmptyValues() const { return std::vector<TFieldValue>(fields_.size()); }

// Copies the record, so records_ stays unchanged until Post and Cancel has nothing to restore.
// Scroll events fire only when the table is empty and Insert takes over.
void TdxMemData::Edit() {
    CheckActive();
    if (state_ == TDataSetState::dsEdit || state_ == TDataSetState::dsInsert) return;
    if (records_.empty()) return Insert();
    buffer_ = records_[cursor_];
    modified_ = false;
    SetState(TDataSetState::dsEdit);
}

void TdxMemData::Insert() {
    Scroll([this] {
        buffer_ = Record{0, EmptyValues()};
        // Read inside the callback because posting an earlier edit may have moved cursor_. The
        // cursor itself stays where it is, so Cancel returns to the same record.
        insertAt_ = records_.empty() ? 0 : cursor_;
        modified_ = false;
        SetState(TDataSetState::dsInsert);
    });
}

void TdxMemData::Append() {
    Scroll([this] {
        buffer_ = Record{0, EmptyValues()};
        insertAt_ = RecordCount();
        modified_ = false;
        SetState(TDataSetState::dsInsert);
    });
}

void TdxMemData::Post() {
    CheckActive();
    if (state_ != TDataSetState::dsEdit && state_ != TDataSetState::dsInsert) return;
    // The state is still edit or insert here, so the handler can set fields and the changes are
    // stored with the record.
    if (BeforePost) BeforePost(*this);
    int recId = buffer_.recId;
    if (state_ == TDataSetState::dsEdit) {
        records_[cursor_] = buffer_;
    } else {
        // The number is given only on posting, so a cancelled insert uses none up.
        recId = buffer_.recId = nextRecId_++;
        records_.insert(records_.begin() + insertAt_, buffer_);
    }
    modified_ = false;
    SetState(TDataSetState::dsBrowse);
    Sort();
    // The sort may have moved the record, so its position is looked up again from its number.
    SetCursor(IndexOfRecId(recId));
    if (AfterPost) AfterPost(*this);
    Notify(TDataEvent::deDataSetChange);
}

void TdxMemData::Cancel() {
    if (state_ != TDataSetState::dsEdit && state_ != TDataSetState::dsInsert) return;
    modified_ = false;
    SetState(TDataSetState::dsBrowse);
    // Entering edit or insert did not move cursor_; this call only recomputes the bof_ and eof_
    // flags for it.
    SetCursor(cursor_);
    Notify(TDataEvent::deDataSetChange);
}

void TdxMemData::Delete() {
    CheckActive();
    if (state_ == TDataSetState::dsInsert) return Cancel();
    if (records_.empty()) throw EDatabaseError(name_ + ": Cannot perform this operation on an empty dataset");
    if (BeforeScroll) BeforeScroll(*this);
    if (state_ == TDataSetState::dsEdit) {
        // The edit is dropped, not posted, as its record is about to be erased.
        modified_ = false;
        SetState(TDataSetState::dsBrowse);
    }
    records_.erase(records_.begin() + cursor_);
    // The same index now holds the following record. After deleting the last of 3 records, index 2
    // is clamped to 1.
    SetCursor(cursor_);
    if (AfterDelete) AfterDelete(*this);
    if (AfterScroll) AfterScroll(*this);
    Notify(TDataEvent::deDataSetChange);
}

// Searches from the first record through the stored ones, not the edit copy. A null field reads as
// empty text, so an empty value finds it. The cursor moves, and scroll events fire, only on a
// match.
bool TdxMemData::Locate(std::string_view fieldName, std::string_view value, unsigned options) {
    CheckActive();
    const TField& field = FieldByName(fieldName);
    const bool ignoreCase = options & loCaseInsensitive;
    const bool partial = options & loPartialKey;
    int target = 0;
    for (const Record& r : records_) {
        std::string text = ValueText(field.DataType(), r.values[field.Index()]);
        // Cuts the field's text to the length of the value, so "Te" finds "Test"; shorter text
        // stays whole and cannot match.
        if (partial && text.size() > value.size()) text.resize(value.size());
        if (ignoreCase ? SameText(text, value) : text == value) {
            // Keeps the number, not the index, because Scroll may post an edit and re-sort before
            // the cursor is set. 0 can mean "not found" since numbers start at 1.
            target = r.recId;
            break;
        }
    }
    if (target == 0) return false;
    Scroll([&] { SetCursor(IndexOfRecId(target)); });
    return true;
}

bool TdxMemData::BookmarkValid(TBookmark bookmark) const { return IndexOfRecId(bookmark.recId) >= 0; }

void TdxMemData::GotoBookmark(TBookmark bookmark) {
    if (!BookmarkValid(bookmark)) throw EDatabaseError(name_ + ": Record not found");
    Scroll([&] { SetCursor(IndexOfRecId(bookmark.recId)); });
}

int TdxMemData::IndexOfRecId(int recId) const {
    for (std::size_t i = 0; i < records_.size(); ++i)
        if (records_[i].recId == recId) return static_cast<int>(i);
    return -1;
}

int TdxMemData::AddDataLink(TDataLink link) {
    links_.emplace_back(nextLinkId_, std::move(link));
    return nextLinkId_++;
}

void TdxMemData::RemoveDataLink(int id) {
    std::erase_if(links_, [id](const auto& l) { return l.first == id; });
}

// Calls nest: after two DisableControls, only the second EnableControls sends the event. An extra
// call with the count at 0 does nothing.
void TdxMemData::EnableControls() {
    if (disableCount_ > 0 && --disableCount_ == 0) Notify(TDataEvent::deDataSetChange);
}

void TdxMemData::Notify(TDataEvent event) {
    if (disableCount_ > 0) return;
    const auto links = links_;  // a link may remove itself
    for (const auto& [id, link] : links) link(event);
}

void TdxMemData::SetState(TDataSetState state) {
    if (state_ == state) return;
    state_ = state;
    Notify(TDataEvent::deStateChange);
}

// Returns null when the table is closed or empty, which the TField getters treat like a null
// value. The pointer refers to live storage, so read it before any change to the table.
const TFieldValue* TdxMemData::CurrentValue(std::size_t field) const {
    if (state_ == TDataSetState::dsEdit || state_ == TDataSetState::dsInsert) return &buffer_.values.at(field);
    if (state_ == TDataSetState::dsBrowse && !records_.empty()) return &records_[cursor_].values.at(field);
    return nullptr;
}

void TdxMemData::SetValue(std::size_t field, TFieldValue value) {
    if (state_ != TDataSetState::dsEdit && state_ != TDataSetState::dsInsert)
        throw EDatabaseError(name_ + ": Dataset not in edit or insert mode");
    buffer_.values.at(field) = std::move(value);
    modified_ = true;
    Notify(TDataEvent::deFieldChange);
}

// Builds each key once, so GBK conversion is not repeated for every comparison. Without a known
// sort field the order stays as it is.
void TdxMemData::Sort() {
    const TField* f = sortedField_.empty() ? nullptr : FindField(sortedField_);
    if (!f) return;
    // Texts compare by their stored (GBK) bytes; a null value sorts first.
    struct Key {
        std::string text;
        std::int64_t number;
        int recId;
    };
    std::vector<std::pair<Key, Record>> keyed;
    keyed.reserve(records_.size());
    for (Record& r : records_) {
        const TFieldValue& v = r.values[f->Index()];
        // The 64-bit minimum lies below every 32-bit number, which puts nulls first; a null text
        // sorts first through its empty key.
        Key k{{}, v.isNull ? std::numeric_limits<std::int64_t>::min() : v.number, r.recId};
        if (f->IsText() && !v.isNull) k.text = IsAscii(v.text) ? v.text : platform::Utf8ToGbk(v.text);
        // The key must be complete before this move, because v refers into r.
        keyed.emplace_back(std::move(k), std::move(r));
    }
    std::sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
        const Key& x = a.first;
        const Key& y = b.first;
        if (f->IsText()) {
            if (const int c = x.text.compare(y.text); c != 0) return c < 0;
        } else if (x.number != y.number) {
            return x.number < y.number;
        }
        // std::sort does not keep equal items in order; the unique recId makes the result
        // definite.
        return x.recId < y.recId;
    });
    for (std::size_t i = 0; i < keyed.size(); ++i) records_[i] = std::move(keyed[i].second);
}

// Missing values are filled with nulls and surplus ones dropped. The cursor and its flags are not
// updated until FinishLoading.
void TdxMemData::AppendLoadedRecord(std::vector<TFieldValue> values) {
    CheckActive();
    values.resize(fields_.size());
    records_.push_back(Record{nextRecId_++, std::move(values)});
}

void TdxMemData::FinishLoading() {
    CheckActive();
    Sort();
    SetCursor(0);
    if (AfterScroll) AfterScroll(*this);
    Notify(TDataEvent::deDataSetChange);
}

// ---------------------------------------------------------------- TDataSource

void TDataSource::SetEnabled(bool enabled) {
    if (enabled_ == enabled) return;
    enabled_ = enabled;
    if (OnEnabledChange) OnEnabledChange();
}

}  // namespace store
