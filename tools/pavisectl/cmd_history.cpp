// `pavisectl history`: the daemon's traffic history per program, per hour or
// per day, as text, CSV or JSON; `pavisectl history clear` empties it.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <optional>

#include "driver/shared/ControlCodes.h"
#include "driver/shared/DriverRecords.h"
#include "driver/shared/HistoryRecords.h"
#include "platform/DeviceFrame.h"
#include "tools/pavisectl/Command.h"
#include "tools/pavisectl/DeviceLink.h"

namespace {

using waldr::HistoryRow;
using waldr::HistoryWhat;

// More than 90 days of hours of a busy machine's programs.
constexpr std::size_t kMaxRows = 1000000;

// Chosen once in ParseOptions, it decides both the quoting of values in Fields and the separators
// in Print.
enum class Format { Text, Csv, Json };

struct HistoryOptions {
    waldr::HistoryQuery query;
    Format format = Format::Text;
};

std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// 24h, 7d, 30d (any count of hours or days), or a local date YYYY-MM-DD.
std::int64_t ParseSince(const std::string& text) {
    char* end = nullptr;
    // strtol stops at the first character it cannot use, so 7d leaves end at d and gives now minus
    // 7 * 86400 = 604800 seconds. A date such as 2024-05-01 also starts with a number, but leaves
    // -05-01 behind and goes on to the date parse below. So do 0d, -3d and 36501d, which fail
    // there with the usage error.
    const long count = std::strtol(text.c_str(), &end, 10);
    if (end != text.c_str() && count > 0 && count <= 36500 && (std::string(end) == "h" || std::string(end) == "d"))
        return Now() - count * (*end == 'h' ? 3600 : 86400);
    // Zeroed because strptime sets just the date fields; the hour, minute and second stay 0, so a
    // date means local midnight.
    std::tm tm{};
    const char* rest = ::strptime(text.c_str(), "%Y-%m-%d", &tm);
    if (rest == nullptr || *rest != '\0') throw pavisectl::UsageError("--since is 24h, 7d, 30d or a date YYYY-MM-DD");
    // Lets mktime find out whether daylight saving applied on that day. A plain 0 would claim
    // standard time and move a summer midnight by an hour.
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    // mktime reports failure as -1, so this one test catches unconvertible dates as well as those
    // before 1970.
    if (t < 0) throw pavisectl::UsageError("--since is after 1970");
    return t;
}

// Takes the words in pairs, an option and its value; a repeated option overrides the earlier one.
// Run calls this before it builds the DeviceLink, so the environment variable that --device sets
// is in place by then.
HistoryOptions ParseOptions(const pavisectl::Args& args) {
    HistoryOptions o;
    // Without --since the last 24 hours are asked for. The end lies an hour ahead of the clock,
    // and no option changes it.
    o.query.since = Now() - 86400;
    o.query.until = Now() + 3600;
    for (std::size_t i = 0; i < args.size(); ++i) {
        // Tested before the ++i below, which would otherwise read past the last argument.
        if (i + 1 >= args.size()) throw pavisectl::UsageError(args[i] + " needs a value");
        const std::string& word = args[i];
        const std::string& value = args[++i];
        // Options with a fixed set of values match just when the value fits too, so --by week ends
        // in the same error as an unknown option.
        if (word == "--since")
            o.query.since = ParseSince(value);
        else if (word == "--program")
            o.query.program = value;
        else if (word == "--by" && (value == "hour" || value == "day"))
            o.query.by = value == "hour" ? waldr::kHistoryHour : waldr::kHistoryDay;
        else if (word == "--rows" && (value == "traffic" || value == "refusals" || value == "ip-refusals"))
            o.query.what = value == "traffic"    ? HistoryWhat::Traffic
                           : value == "refusals" ? HistoryWhat::ProgramRefusals
                                                 : HistoryWhat::IpRefusals;
        else if (word == "--format" && (value == "text" || value == "csv" || value == "json"))
            o.format = value == "text" ? Format::Text : value == "csv" ? Format::Csv : Format::Json;
        else if (word == "--device")
            ::setenv("WALDR_DEVICE", value.c_str(), 1);
        else
            throw pavisectl::UsageError("unknown option or value: " + word + " " + value);
    }
    return o;
}

// Gives local time, the same clock ParseSince reads dates in.
std::string Time(std::int64_t unix) {
    const std::time_t t = static_cast<std::time_t>(unix);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &tm);
    return text;
}

// The low byte of detail is the IP protocol number and the bits above it are the direction. With
// kDirSend above a low byte of 6 the result is tcp-out; a protocol without a name here, such as
// 47, becomes ip47-out.
std::string ProtocolName(std::uint32_t detail) {
    const std::uint32_t protocol = detail & 0xFF;
    const char* name = protocol == 6 ? "tcp" : protocol == 17 ? "udp" : protocol == 1 ? "icmp" : nullptr;
    const std::string direction = (detail >> 8) == waldr::kDirSend ? "out" : "in";
    return (name ? std::string(name) : "ip" + std::to_string(protocol)) + "-" + direction;
}

// Rows without a program path still get a visible name; Fields tests r.text itself to blank their
// uid.
std::string Program(const HistoryRow& r) { return r.text.empty() ? "(unknown)" : r.text; }

std::string Json(const std::string& text) {
    std::string out = "\"";
    // Unsigned, so that UTF-8 bytes from 0x80 up do not turn negative, pass the c < 0x20 test and
    // get escaped. They are copied as they stand.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Quotes every value, so commas and line breaks inside one do not split the record; a"b becomes
// "a""b".
std::string Csv(const std::string& text) {
    std::string out = "\"";
    for (char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

// Each row as named fields, in one order for every format.
std::vector<std::pair<std::string, std::string>> Fields(HistoryWhat what, const HistoryRow& r, Format format) {
    std::vector<std::pair<std::string, std::string>> f;
    const bool quoted = format != Format::Text;
    // Strings go through this for the chosen format, while counts are added bare so that JSON and
    // CSV readers see numbers.
    auto text = [&](const std::string& s) {
        return format == Format::Json ? Json(s) : format == Format::Csv ? Csv(s) : s;
    };
    f.emplace_back("time", text(Time(r.bucket)));
    f.emplace_back("span", r.span == waldr::kHistoryDay ? text("day") : text("hour"));
    if (what == HistoryWhat::IpRefusals) {
        f.emplace_back("kind", text(ProtocolName(r.detail)));
        f.emplace_back("network", text(r.text));
        f.emplace_back("refused", std::to_string(r.count));
        return f;
    }
    // A row without a program has no meaningful uid, so none is shown: null in JSON, a dash in
    // text and, through the next line, an empty CSV cell.
    f.emplace_back("uid", r.text.empty() ? (quoted ? "null" : "-") : std::to_string(r.uid));
    if (format == Format::Csv && r.text.empty()) f.back().second = "";
    f.emplace_back("program", text(Program(r)));
    if (what == HistoryWhat::ProgramRefusals) {
        f.emplace_back("operation", text(waldr::AppOperationName(r.detail, "other")));
        f.emplace_back("refused", std::to_string(r.count));
        return f;
    }
    f.emplace_back("sent", std::to_string(r.sent));
    f.emplace_back("received", std::to_string(r.received));
    f.emplace_back("made", std::to_string(r.made));
    f.emplace_back("accepted", std::to_string(r.accepted));
    f.emplace_back("refused", std::to_string(r.count));
    return f;
}

// The field names depend on what and not on the row, which is why the first row can supply the CSV
// header for all. With no rows CSV prints nothing at all, not even a header.
void Print(HistoryWhat what, const std::vector<HistoryRow>& rows, Format format) {
    if (format == Format::Json) std::cout << "[";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto fields = Fields(what, rows[i], format);
        if (format == Format::Csv && i == 0) {
            for (std::size_t k = 0; k < fields.size(); ++k) std::cout << (k ? "," : "") << fields[k].first;
            std::cout << "\n";
        }
        // Text output shows the first three fields and the program as bare values and the rest as
        // name=value. Adding or moving a field in Fields therefore changes which ones lose their
        // names.
        for (std::size_t k = 0; k < fields.size(); ++k) {
            const auto& [name, value] = fields[k];
            if (format == Format::Json)
                std::cout << (k ? ", " : (i ? ",\n {" : "\n {")) << Json(name) << ": " << value;
            else if (format == Format::Csv)
                std::cout << (k ? "," : "") << value;
            else
                std::cout << (k ? "  " : "") << (k < 3 ? value : name == "program" ? value : name + "=" + value);
        }
        std::cout << (format == Format::Json ? "}" : "\n");
    }
    // The line break before a JSON row is printed with its opening brace, so the last row still
    // needs one here, while an empty list closes as [].
    if (format == Format::Json) std::cout << (rows.empty() ? "]\n" : "\n]\n");
}

// Turns a non-zero driver status into a message on stderr and the exit status 1, leaving stdout to
// the rows.
int ReportStatus(std::uint32_t status) {
    if (status == waldr::STATUS_INVALID_DEVICE_REQUEST)
        std::cerr << "pavisectl history: the daemon keeps no history (it runs without a state folder)\n";
    else if (status == waldr::STATUS_ACCESS_DENIED)
        std::cerr << "pavisectl history: only root or the program holding per-program control may clear the history\n";
    else
        std::cerr << "pavisectl history: " << pavisectl::DriverError(status).what() << "\n";
    return 1;
}

int Run(const pavisectl::Args& args) {
    // Recognised as the first word only, and handled apart because clearing takes none of the
    // query options.
    if (!args.empty() && args[0] == "clear") {
        if (args.size() == 3 && args[1] == "--device")
            ::setenv("WALDR_DEVICE", args[2].c_str(), 1);
        else if (args.size() != 1)
            throw pavisectl::UsageError("history clear takes only --device PATH");
        pavisectl::DeviceLink link;
        const auto r = link.Call(waldr::CTL_CLEAR_HISTORY, {}, 0);
        if (r.status) return ReportStatus(r.status);
        std::cout << "the traffic history is cleared\n";
        return 0;
    }
    const HistoryOptions o = ParseOptions(args);
    pavisectl::DeviceLink link;
    std::vector<HistoryRow> rows;
    // ReadHistoryRows makes its requests through the callback, which hands each one to the link
    // and copies the reply into the caller's buffer.
    const std::uint32_t status = waldr::ReadHistoryRows(
        o.query, devlink::kMaxBuffer, kMaxRows,
        [&link](const std::uint8_t* in, std::size_t inSize, std::uint8_t* out, std::size_t outSize,
                std::uint32_t& returned) {
            const auto r = link.Call(waldr::CTL_READ_HISTORY, pavisectl::Bytes(in, in + inSize), outSize);
            // Limited to the bytes that really arrived, so copy_n cannot read beyond r.out.
            returned = std::min<std::uint32_t>(r.returned, static_cast<std::uint32_t>(r.out.size()));
            std::copy_n(r.out.begin(), returned, out);
            return r.status;
        },
        rows);
    // On failure any rows already collected are dropped rather than printed as if complete.
    if (status) return ReportStatus(status);
    Print(o.query.what, rows, o.format);
    return 0;
}

const pavisectl::RegisterCommand reg(
    "history",
    "history [--since 24h|7d|30d|YYYY-MM-DD] [--program PATH] [--by hour|day] [--rows traffic|refusals|ip-refusals]\n"
    "        [--format text|csv|json] [--device PATH]   what each program sent, received and was refused\n"
    "history clear                                     empties the history (root or the controlling program)",
    Run);

}  // namespace
