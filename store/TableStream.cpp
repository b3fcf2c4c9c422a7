#include "store/TableStream.h"

#include <bit>
#include <cstring>

#include "platform/Gbk.h"

namespace store {
namespace {

constexpr double kFormatVersion = 1.7;
constexpr std::int32_t kMaxNameLength = 255;

bool IsLengthPrefixed(std::int16_t code) { return code == ftString || (code >= 13 && code <= 19); }

void PutLE(std::string& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

class Reader {
public:
    explicit Reader(std::string_view data) : data_(data) {}
    bool AtEnd() const { return pos_ >= data_.size(); }
    std::size_t Pos() const { return pos_; }
    void Seek(std::size_t pos) { pos_ = pos; }
    // Each returns false, consuming nothing, when the stream ends first.
    bool Bytes(std::size_t n, std::string_view& out) {
        if (n > data_.size() - pos_) return false;
        out = data_.substr(pos_, n);
        pos_ += n;
        return true;
    }
    bool Int(int bytes, std::uint64_t& out) {
        std::string_view b;
        if (!Bytes(static_cast<std::size_t>(bytes), b)) return false;
        out = 0;
        for (int i = bytes - 1; i >= 0; --i) out = (out << 8) | static_cast<unsigned char>(b[i]);
        return true;
    }
    bool Int32(std::int32_t& out) {
        std::uint64_t v;
        if (!Int(4, v)) return false;
        out = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
        return true;
    }
    bool Int16(std::int16_t& out) {
        std::uint64_t v;
        if (!Int(2, v)) return false;
        out = static_cast<std::int16_t>(static_cast<std::uint16_t>(v));
        return true;
    }

private:
    std::string_view data_;
    std::size_t pos_ = 0;
};

struct Header {
    bool hasPresence = false;
    bool cut = false;  // the stream ended before the last descriptor did
    std::vector<TStoredField> fields;
};

// Reads "Ver" and the version (when present) and the descriptors; a stream
// that ends inside them keeps the descriptors read so far and is marked cut.
Header ReadHeader(Reader& in) {
    Header h;
    h.cut = true;
    std::string_view magic;
    if (in.Bytes(3, magic) && magic == "Ver") {
        h.hasPresence = true;  // every version has them; below 1 counts as 1
        std::string_view version;
        if (!in.Bytes(8, version)) return h;
    } else {
        in.Seek(0);
    }
    std::int32_t count;
    if (!in.Int32(count)) return h;
    if (count < 0) throw TableStreamError(kDataIncorrect);
    for (std::int32_t i = 0; i < count; ++i) {
        TStoredField f;
        std::int16_t nameLength;
        std::string_view name;
        if (!in.Int32(f.dataSize) || !in.Int16(f.typeCode) || !in.Int16(nameLength)) return h;
        if (nameLength < 0 || nameLength > kMaxNameLength || f.dataSize < 0) throw TableStreamError(kDataIncorrect);
        if (!in.Bytes(static_cast<std::size_t>(nameLength), name)) return h;
        f.name = std::string(name.substr(0, name.find('\0')));
        h.fields.push_back(std::move(f));
    }
    h.cut = false;
    return h;
}

std::string TextFromStream(std::string_view gbk, const TField& field) {
    if (field.DataType() == ftString) gbk = platform::GbkPrefix(gbk, static_cast<std::size_t>(field.Size()));
    try {
        return platform::GbkToUtf8(gbk);
    } catch (const platform::EncodingError&) {
        throw TableStreamError(kDataIncorrect);
    }
}

TFieldValue NumberFromBytes(std::string_view bytes, const TField& field, bool present) {
    TFieldValue v;
    if (!present) return v;
    unsigned char buf[8] = {};
    std::memcpy(buf, bytes.data(), std::min<std::size_t>(bytes.size(), sizeof buf));
    const std::uint32_t u32 = buf[0] | buf[1] << 8 | buf[2] << 16 | static_cast<std::uint32_t>(buf[3]) << 24;
    const std::uint16_t u16 = static_cast<std::uint16_t>(buf[0] | buf[1] << 8);
    v.isNull = false;
    switch (field.DataType()) {
        case ftInteger: v.number = static_cast<std::int32_t>(u32); break;
        case ftSmallint: v.number = static_cast<std::int16_t>(u16); break;
        case ftWord: v.number = u16; break;
        default: v.number = u16 != 0; break;
    }
    return v;
}

// A descriptor bound to the table field it fills (nullptr: skipped).
struct Binding {
    TStoredField stored;
    const TField* field = nullptr;
};

// Reads one value; false when the stream ends inside it.
bool ReadValue(Reader& in, const Binding& b, bool hasPresence, TFieldValue* target) {
    if (IsLengthPrefixed(b.stored.typeCode)) {
        std::int32_t length;
        std::string_view bytes;
        if (!in.Int32(length)) return false;
        if (length < 0) throw TableStreamError(kDataIncorrect);
        if (!in.Bytes(static_cast<std::size_t>(length), bytes)) return false;
        if (b.field && target) {
            if (b.stored.typeCode == ftString) bytes = bytes.substr(0, bytes.find('\0'));
            target->text = TextFromStream(bytes, *b.field);
            target->isNull = target->text.empty();
        }
        return true;
    }
    std::uint64_t presence = 1;
    std::string_view bytes;
    if (hasPresence && !in.Int(1, presence)) return false;
    if (!in.Bytes(static_cast<std::size_t>(b.stored.dataSize), bytes)) return false;
    if (b.field && target) *target = NumberFromBytes(bytes, *b.field, presence != 0);
    return true;
}

// What follows the last whole record of a sound rule file's stream is its end
// mark: one to a block's worth of zero bytes. Nothing there, or anything else,
// is a stream cut short.
bool IsEndMark(std::string_view rest) {
    return !rest.empty() && rest.size() <= kRuleFileBlock && rest.find_first_not_of('\0') == std::string_view::npos;
}

// Reads records up to the end mark; false when the stream does not end in it.
bool ReadRecords(Reader& in, std::string_view stream, TdxMemData& table, const Header& h) {
    std::vector<Binding> bindings;
    bool anyMatched = false;
    for (const TStoredField& s : h.fields) {
        const TField* f = table.FindField(s.name);
        // A value is only taken by a field of the same kind (text or fixed size).
        if (f && f->IsText() != IsLengthPrefixed(s.typeCode)) f = nullptr;
        anyMatched |= f != nullptr;
        bindings.push_back({s, f});
    }
    if (!anyMatched) return true;
    for (;;) {
        const std::size_t start = in.Pos();
        // Checked first: a table of small records could read the mark as one.
        if (in.AtEnd() || IsEndMark(stream.substr(start))) return IsEndMark(stream.substr(start));
        std::vector<TFieldValue> values(table.FieldCount());
        for (const Binding& b : bindings)
            if (!ReadValue(in, b, h.hasPresence, b.field ? &values[b.field->Index()] : nullptr)) return false;
        if (in.Pos() == start) throw TableStreamError(kDataIncorrect);  // records of no bytes never end
        table.AppendLoadedRecord(std::move(values));
    }
}

}  // namespace

std::string WriteTableStream(const TdxMemData& table) {
    std::string out;
    if (!table.Active()) return out;
    out += "Ver";
    PutLE(out, std::bit_cast<std::uint64_t>(kFormatVersion), 8);
    PutLE(out, table.FieldCount(), 4);
    for (std::size_t i = 0; i < table.FieldCount(); ++i) {
        const TField& f = table.Fields(i);
        PutLE(out, static_cast<std::uint32_t>(f.DataSize()), 4);
        PutLE(out, static_cast<std::uint16_t>(f.DataType()), 2);
        PutLE(out, f.FieldName().size() + 1, 2);
        out += f.FieldName();
        out.push_back('\0');
    }
    for (std::size_t r = 0; r < table.StoredRecordCount(); ++r) {
        const std::vector<TFieldValue>& values = table.StoredRecord(r);
        for (std::size_t i = 0; i < table.FieldCount(); ++i) {
            const TField& f = table.Fields(i);
            const TFieldValue& v = values[i];
            if (f.IsText()) {
                const std::string gbk = v.isNull ? std::string() : platform::Utf8ToGbk(v.text);
                const bool terminated = f.DataType() == ftString;
                PutLE(out, gbk.size() + terminated, 4);
                out += gbk;
                if (terminated) out.push_back('\0');
            } else {
                out.push_back(v.isNull ? 0 : 1);
                PutLE(out, v.isNull ? 0 : static_cast<std::uint32_t>(v.number), f.DataSize());
            }
        }
    }
    return out;
}

std::string WriteRuleFileStream(const TdxMemData& table) {
    std::string out = WriteTableStream(table);
    if (!out.empty()) out.append(kRuleFileBlock - out.size() % kRuleFileBlock, '\0');
    return out;
}

void ReadTableStream(TdxMemData& table, std::string_view stream, bool* cutShort) {
    if (cutShort) *cutShort = false;
    table.Close();
    table.Open();
    try {
        Reader in(stream);
        const Header h = ReadHeader(in);
        // An empty stream is a file that never held a table: nothing is cut.
        const bool whole = stream.empty() || (!h.cut && ReadRecords(in, stream, table, h));
        if (cutShort) *cutShort = !whole;
    } catch (...) {
        table.FinishLoading();
        throw;
    }
    table.FinishLoading();
}

std::vector<TStoredField> ReadTableStreamFields(std::string_view stream) {
    Reader in(stream);
    return ReadHeader(in).fields;
}

void DefineFieldsFromStream(TdxMemData& table, const std::vector<TStoredField>& stored) {
    for (const TStoredField& s : stored) {
        switch (s.typeCode) {
            case ftString: table.AddField(s.name, ftString, std::max(s.dataSize - 1, 0)); break;
            case ftSmallint:
            case ftInteger:
            case ftWord:
            case ftBoolean:
            case ftMemo: table.AddField(s.name, static_cast<TFieldType>(s.typeCode)); break;
            default:
                throw TableStreamError("field '" + s.name + "' has the unsupported type code " +
                                       std::to_string(s.typeCode));
        }
    }
}

}  // namespace store
