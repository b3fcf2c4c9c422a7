/*
 * Keeps yes-or-no answers in a map under one mutex, together with an epoch that tells old rules
 * from new. A caller takes the epoch before a question is decided and hands it back with the
 * answer; a forget in between moves the epoch on, and the late answer is dropped.
 */
#include "driver/RememberedAnswers.h"

#include <algorithm>
#include <cstring>

namespace waldr {

namespace {

constexpr std::size_t kPathLengthOffset = 32, kPathOffset = 36;

}  // namespace

// The path as the record holds it (its length is bounded by the field), then
// the operation and the port.
std::string RememberedAnswers::Key(const identity::IdentityRecord& program, std::uint32_t operation,
                                   std::uint16_t port) {
    std::uint32_t length = 0;
    std::memcpy(&length, program.data() + kPathLengthOffset, sizeof length);
    length = std::min<std::uint32_t>(length, identity::kIdentityPathMax);
    std::string key(reinterpret_cast<const char*>(program.data() + kPathOffset), length);
    key.push_back('\0');
    // Both numbers go in as raw bytes, so the key ends in a fixed seven bytes (zero, four, two): a
    // path of 3 bytes gives a key of 10.
    key.append(reinterpret_cast<const char*>(&operation), sizeof operation);
    key.append(reinterpret_cast<const char*>(&port), sizeof port);
    return key;
}

std::optional<bool> RememberedAnswers::Find(const identity::IdentityRecord& program, std::uint32_t operation,
                                            std::uint16_t port) const {
    const std::string key = Key(program, operation, port);
    std::lock_guard lock(mu_);
    const auto it = answers_.find(key);
    if (it == answers_.end()) return std::nullopt;
    return it->second;
}

void RememberedAnswers::Remember(const identity::IdentityRecord& program, std::uint32_t operation,
                                 std::uint16_t port, bool allowed, std::uint64_t epoch) {
    std::string key = Key(program, operation, port);
    std::lock_guard lock(mu_);
    // With a question read at epoch 4 and a Forget since, epoch_ is 5 and the answer is not
    // stored.
    if (epoch != epoch_) return;
    if (answers_.size() >= kMaxAnswers) answers_.clear();
    answers_[std::move(key)] = allowed;
}

void RememberedAnswers::Forget() {
    std::lock_guard lock(mu_);
    ++epoch_;
    answers_.clear();
}

std::uint64_t RememberedAnswers::Epoch() const {
    std::lock_guard lock(mu_);
    return epoch_;
}

std::size_t RememberedAnswers::Count() const {
    std::lock_guard lock(mu_);
    return answers_.size();
}

}  // namespace waldr
