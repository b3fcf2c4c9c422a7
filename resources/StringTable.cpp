/*
 * Looks up embedded texts by number and fills in printf-style placeholders. FormatStr scans the
 * format once, gathers each placeholder into a Conversion and hands it to Render with the next
 * argument; LoadFmtStr joins lookup and formatting. A missing text, a missing argument or an
 * unknown placeholder gives plain output instead of an error.
 */
#include "resources/StringTable.h"

#include <algorithm>
#include <cctype>

#include "resources/EmbeddedStrings.h"

std::string LoadStr(int id) {
    const auto* first = resources::kEmbeddedStrings;
    const auto* last = first + resources::kEmbeddedStringCount;
    // The binary search relies on the table being sorted by ascending number. It stops at the
    // first entry not below `id`, which may be a different number, hence the check that follows.
    const auto* it = std::lower_bound(first, last, id, [](const auto& e, int n) { return e.id < n; });
    if (it == last || it->id != id) return {};
    return std::string(it->text);
}

namespace {

struct Conversion {
    bool leftAlign = false;
    std::size_t width = 0;
    std::size_t precision = 0;
    char type = 0;
};

std::string Digits(std::int64_t value, char type) {
    if (type == 'd') return std::to_string(value);
    // A negative value shows as its 32-bit two's complement, as an int would.
    std::uint64_t v = static_cast<std::uint64_t>(value);
    // So -1 gives ffffffff for 'x' and 4294967295 for 'u'. Positive values keep all their 64 bits.
    if (value < 0) v &= 0xFFFFFFFFu;
    if (type == 'u') return std::to_string(v);
    const char* digits = type == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    // The body runs at least once, so zero gives "0" and not an empty text.
    do {
        out.insert(out.begin(), digits[v % 16]);
        v /= 16;
    } while (v);
    return out;
}

// A null `arg` gives an empty text that is still padded to the width. A string argument is
// inserted whole, whatever the type letter or precision.
std::string Render(const Conversion& conversion, const FormatArg* arg) {
    std::string text;
    if (arg) {
        if (const auto* s = std::get_if<std::string>(&arg->value())) {
            text = *s;
        } else {
            const auto n = std::get<std::int64_t>(arg->value());
            text = Digits(n, conversion.type == 's' ? 'd' : conversion.type);
            if (conversion.type != 's') {
                const bool negative = !text.empty() && text[0] == '-';
                const std::size_t digits = text.size() - (negative ? 1 : 0);
                // Zeros go after the sign, which does not count as a digit: -5 with precision 3
                // becomes -005.
                if (digits < conversion.precision) text.insert(negative ? 1 : 0, conversion.precision - digits, '0');
            }
        }
    }
    if (text.size() < conversion.width) {
        if (conversion.leftAlign)
            text.append(conversion.width - text.size(), ' ');
        else
            text.insert(0, conversion.width - text.size(), ' ');
    }
    return text;
}

std::size_t ReadNumber(std::string_view format, std::size_t& i) {
    std::size_t n = 0;
    // The cap is applied at each digit, so a long number cannot overflow or demand huge padding:
    // 99999 ends as 1024. Without digits the result is 0.
    while (i < format.size() && std::isdigit(static_cast<unsigned char>(format[i])))
        n = std::min<std::size_t>(n * 10 + std::size_t(format[i++] - '0'), 1024);
    return n;
}

}  // namespace

std::string FormatStr(std::string_view format, std::initializer_list<FormatArg> args) {
    std::string out;
    auto next = args.begin();
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') {
            out += format[i];
            continue;
        }
        const std::size_t start = i++;
        if (i < format.size() && format[i] == '%') {
            out += '%';
            continue;
        }
        Conversion conversion;
        if (i < format.size() && format[i] == '-') {
            conversion.leftAlign = true;
            ++i;
        }
        conversion.width = ReadNumber(format, i);
        if (i < format.size() && format[i] == '.') conversion.precision = ReadNumber(format, ++i);
        if (i >= format.size() || std::string_view("sduxX").find(format[i]) == std::string_view::npos) {
            // Not a placeholder this function knows: keep the text as written.
            out.append(format.substr(start, i - start + (i < format.size() ? 1 : 0)));
            continue;
        }
        conversion.type = format[i];
        // Arguments are taken strictly in order, and surplus ones are ignored.
        out += Render(conversion, next != args.end() ? &*next++ : nullptr);
    }
    return out;
}

std::string LoadFmtStr(int id, std::initializer_list<FormatArg> args) { return FormatStr(LoadStr(id), args); }
