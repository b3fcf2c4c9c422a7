// Answers the program gave by its rules, without a person, remembered so that
// the same question is not asked again until the program says its rules
// changed. The key is what the program decides by: the program's path, the
// operation and the port; the answer stays the program's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/identity/ProcessIdentity.h"

namespace waldr {

class RememberedAnswers {
public:
    // Past it, everything is forgotten (asked again) rather than kept in part.
    static constexpr std::size_t kMaxAnswers = 16384;

    std::optional<bool> Find(const identity::IdentityRecord& program, std::uint32_t operation,
                             std::uint16_t port) const;
    // `epoch` is Epoch() when the program read the question: an answer
    // decided while a forget was on its way may come from the old rules and
    // is not kept.
    void Remember(const identity::IdentityRecord& program, std::uint32_t operation, std::uint16_t port, bool allowed,
                  std::uint64_t epoch);
    void Forget();
    std::uint64_t Epoch() const;
    std::size_t Count() const;

private:
    static std::string Key(const identity::IdentityRecord& program, std::uint32_t operation, std::uint16_t port);

    mutable std::mutex mu_;
    std::unordered_map<std::string, bool> answers_;
    std::uint64_t epoch_ = 0;
};

}  // namespace waldr
