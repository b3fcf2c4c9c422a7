/*
 * Converts text through iconv and cuts GBK text at character boundaries. Both directions share one
 * conversion loop, which either converts the whole input or throws.
 */
#include "platform/Gbk.h"

#include <iconv.h>
#include <cerrno>

namespace platform {
namespace {

std::string Convert(const char* to, const char* from, std::string_view in) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1))
        throw EncodingError(std::string("no converter from ") + from + " to " + to);
    std::string out(in.size() * 2 + 8, '\0');
    char* src = const_cast<char*>(in.data());
    std::size_t srcLeft = in.size();
    char* dst = out.data();
    std::size_t dstLeft = out.size();
    while (srcLeft > 0) {
        if (iconv(cd, &src, &srcLeft, &dst, &dstLeft) != static_cast<std::size_t>(-1)) continue;
        if (errno == E2BIG) {
            // iconv has already advanced past what it converted, so the loop resumes there. The
            // write position is rebuilt from an offset because resizing may move the buffer.
            const std::size_t used = out.size() - dstLeft;
            out.resize(out.size() * 2);
            dst = out.data() + used;
            dstLeft = out.size() - used;
            continue;
        }
        iconv_close(cd);
        throw EncodingError(std::string("text is not valid ") + from + " or has no " + to + " form");
    }
    iconv_close(cd);
    out.resize(out.size() - dstLeft);
    return out;
}

}  // namespace

std::string Utf8ToGbk(std::string_view utf8) { return Convert("GBK", "UTF-8", utf8); }
std::string GbkToUtf8(std::string_view gbk) { return Convert("UTF-8", "GBK", gbk); }

std::string_view GbkPrefix(std::string_view gbk, std::size_t maxBytes) {
    std::size_t i = 0;
    while (i < gbk.size()) {
        // A trail byte can look like ASCII, so boundaries are found by walking from the start. For
        // B0 A1 41, a limit of 1 gives an empty prefix and 2 gives the first character.
        const std::size_t width = static_cast<unsigned char>(gbk[i]) >= 0x81 ? 2 : 1;
        if (i + width > maxBytes || i + width > gbk.size()) break;
        i += width;
    }
    return gbk.substr(0, i);
}

}  // namespace platform
