// Rewrites a file so that it holds either its old or its new content, never a
// mix: the new bytes go to a temporary file beside it, are flushed to disk and
// then renamed over the old file.
#pragma once

#include <filesystem>
#include <string_view>

namespace platform {

// Throws std::system_error naming the file when any step fails; the old file is
// then left as it was and the temporary file removed.
void WriteFileAtomically(const std::filesystem::path& path, std::string_view bytes);

}  // namespace platform
