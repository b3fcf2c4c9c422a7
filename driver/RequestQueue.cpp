#include "driver/RequestQueue.h"

#include <cstdio>
#include <cstring>

#include "platform/identity/Establish.h"
#include "platform/tdi/Tdi.h"

namespace waldr {

RequestQueue::RequestQueue(const ProcessKey& key) : key_(key), establish_(identity::Establish) {}

RequestQueue::~RequestQueue() {
    // Shutdown comes first because its Close still signals answerEvent_.
    Shutdown();
    vxd::CloseVxDHandle(requestEvent_);
    vxd::CloseVxDHandle(answerEvent_);
}

bool RequestQueue::Initialise() {
    vxd::SemaphoreHold hold(lock_);
    // An existing block is kept, so a second call changes nothing. The memory is only zeroed here;
    // the list links are made by Reset, which has to run before the lists are used.
    if (!slots_) slots_ = static_cast<Slot*>(vxd::HeapAllocate(sizeof(Slot) * kSlots, vxd::HEAPZEROINIT));
    return slots_ != nullptr;
}

void RequestQueue::Shutdown() {
    Close();
    {
        std::unique_lock lock(wakeMutex_);
        // Askers read slots_ without checking it again once they are counted in askers_, so the
        // block is freed only after the last has left. Close has already made their waits end.
        wake_.wait(lock, [this] { return askers_ == 0; });
    }
    vxd::SemaphoreHold hold(lock_);
    vxd::HeapFree(slots_);
    slots_ = nullptr;
}

// Lists are circular and linked by index, with the heads in the same array, so no end needs a
// special case. The removed slot points to itself, which makes a second Unlink of it harmless.
void RequestQueue::Unlink(std::uint32_t i) {
    slots_[slots_[i].prev].next = slots_[i].next;
    slots_[slots_[i].next].prev = slots_[i].prev;
    slots_[i].next = slots_[i].prev = i;
}

// Slot i must be in no list. On an empty list the tail is the head itself, and the same four
// writes leave head and slot pointing at each other.
void RequestQueue::AppendTail(std::uint32_t head, std::uint32_t i) {
    const std::uint32_t tail = slots_[head].prev;
    slots_[i].prev = tail;
    slots_[i].next = head;
    slots_[tail].next = i;
    slots_[head].prev = i;
}

void RequestQueue::Reset() {
    vxd::SemaphoreHold hold(lock_);
    if (slots_) {
        for (std::uint32_t head : {kPendingHead, kFreeHead}) slots_[head].next = slots_[head].prev = head;
        for (std::uint32_t i = kFirstRequestSlot; i < kSlots; ++i) {
            slots_[i].request.Slot = i;
            slots_[i].pending = false;
            AppendTail(kFreeHead, i);
        }
    }
    std::lock_guard lock(wakeMutex_);
    open_ = true;
    ++channel_;  // threads of the earlier channel must not touch the rebuilt slots
    if (answerEvent_) vxd::ResetWin32Event(answerEvent_);
    wake_.notify_all();
}

void RequestQueue::Close() {
    std::lock_guard lock(wakeMutex_);
    open_ = false;
    if (answerEvent_) vxd::SetWin32Event(answerEvent_);
    wake_.notify_all();
}

bool RequestQueue::IsOpen() const {
    std::lock_guard lock(wakeMutex_);
    return open_;
}

std::optional<bool> RequestQueue::AskAtOnce(std::uint32_t operation, std::uint32_t processHandle, std::uint16_t port) {
    if (processHandle == 0 || !vxd::IsWin32Caller()) return true;
    const bool open = IsOpen();
    if (!open && !HasAppTable()) return true;
    if (!vxd::CurrentCallerIdentity()) return std::nullopt;
    const auto caller = CallerOf(processHandle);
    if (!caller) return false;
    const AppDecision decision = Decide(*caller, operation, port);
    if (!decision.NeedsUser()) return decision.allowed;
    if (!open) return NobodyAnswers(*caller, operation);
    return std::nullopt;
}

bool RequestQueue::Ask(std::uint32_t operation, std::uint32_t processHandle, std::uint32_t remoteAddrNetworkOrder,
                       std::uint16_t port) {
    if (processHandle == 0) return true;
    AppRequest request{};
    request.Operation = operation;
    request.RemoteAddr.setRaw(remoteAddrNetworkOrder);
    request.Port = port;
    request.ProcessId = key_.ProcessIdOf(processHandle);
    if (!vxd::IsWin32Caller()) return true;

    if (!IsOpen() && !HasAppTable()) return true;
    // Established before the question waits: what runs under the pid later
    // (an exec, or another process given the pid) is not what acted.
    const auto caller = CallerOf(processHandle);
    if (!caller) return false;
    const AppDecision decision = Decide(*caller, operation, port);
    if (!decision.NeedsUser()) return decision.allowed;

    std::uint64_t channel;
    {
        std::lock_guard lock(wakeMutex_);
        if (!open_ || !slots_) return open_ || !HasAppTable() || NobodyAnswers(*caller, operation);
        channel = channel_;
        ++askers_;
    }
    struct Leave {
        RequestQueue* q;
        ~Leave() {
            std::lock_guard lock(q->wakeMutex_);
            --q->askers_;
            q->wake_.notify_all();
        }
    } leave{this};

    const std::uint32_t i = TakeSlot(request, caller->record, channel);
    if (i == kSlotRefused) {
        tdi::UnputQuestion::Note();
        return false;
    }
    if (i == kChannelGone) return Released();

    std::uint64_t answersSeen;
    std::uint32_t verdict;
    {
        std::unique_lock lock(wakeMutex_);
        for (;;) {
            if (!open_ || channel_ != channel) return Released();  // the slot stays until the next reset
            if (slots_[i].Answered()) break;
            if (answerEvent_) vxd::ResetWin32Event(answerEvent_);
            if (requestEvent_) vxd::SetWin32Event(requestEvent_);
            answersSeen = answers_;
            // Checked under the same mutex the answer is written under, so a
            // reset of the event by another waiter cannot swallow this wake-up.
            wake_.wait(
                lock, [&] { return !open_ || channel_ != channel || answers_ != answersSeen || slots_[i].Answered(); });
        }
        verdict = slots_[i].request.Verdict;
    }
    {
        vxd::SemaphoreHold hold(lock_);
        if (channel_ != channel || !slots_[i].pending) return verdict == kVerdictAllow;
        Unlink(i);
        slots_[i].pending = false;
        AppendTail(kFreeHead, i);
    }
    {
        std::lock_guard lock(wakeMutex_);
        ++freed_;
    }
    wake_.notify_all();
    return verdict == kVerdictAllow;
}

std::optional<RequestQueue::Caller> RequestQueue::CallerOf(std::uint32_t processHandle) {
    const std::uint32_t pid = vxd::PidFromProcessHandle(processHandle);
    std::optional<identity::ProcessIdentity> established;
    const identity::ProcessIdentity* caller = vxd::CurrentCallerIdentity();
    if (!caller) {
        established = establish_(pid);
        if (established) caller = &*established;
    }
    auto record = caller ? identity::Encode(*caller) : std::nullopt;
    if (!record) {
        if (unestablished_.fetch_add(1) == 0)
            std::fprintf(stderr,
                         "waldr: a question about process %u was refused: its program could not be established "
                         "(said once; later ones are only counted)\n",
                         unsigned(pid));
        return std::nullopt;
    }
    return Caller{caller->path, *record};
}

AppDecision RequestQueue::Decide(const Caller& caller, std::uint32_t operation, std::uint16_t port) const {
    const auto table = Table();
    return table ? table->Decide(caller.path, operation, port) : AppDecision{};
}

bool RequestQueue::NobodyAnswers(const Caller& caller, std::uint32_t operation) {
    if (failOpen_) return true;
    unanswered_.fetch_add(1);
    std::lock_guard lock(saidMutex_);
    // Bounded: past it, refusals are only counted.
    constexpr std::size_t kMaxSaid = 4096;
    if (said_.size() < kMaxSaid && said_.emplace(caller.path, operation).second)
        std::fprintf(stderr,
                     "waldr: %s was refused operation %u: its rule asks a person and no program answers "
                     "(fail closed; said once per program and operation)\n",
                     caller.path.c_str(), unsigned(operation));
    return false;
}

void RequestQueue::SetAppTable(std::shared_ptr<const AppTable> table) {
    std::lock_guard lock(tableMutex_);
    hasTable_ = table != nullptr;
    table_ = std::move(table);
}

std::shared_ptr<const AppTable> RequestQueue::Table() const {
    std::lock_guard lock(tableMutex_);
    return table_;
}

std::uint32_t RequestQueue::TakeSlot(const AppRequest& request, const identity::IdentityRecord& caller,
                                     std::uint64_t channel) {
    // Fixed once, so that losing a freed slot to another thread does not extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + slotWait_.load();
    bool waiting = false;
    std::unique_lock wait(wakeMutex_);
    for (;;) {
        if (!open_ || channel_ != channel) break;
        // Noted before the look, so a slot freed in between is not missed.
        const std::uint64_t freedSeen = freed_;
        // Released before lock_ is taken, to keep the order lock_, then wakeMutex_.
        wait.unlock();
        {
            vxd::SemaphoreHold hold(lock_);
            // Reset changes channel_ with both locks held, so either one is enough to read it.
            if (channel_ != channel) {
                wait.lock();
                break;
            }
            if (!ListEmpty(kFreeHead)) {
                const std::uint32_t i = slots_[kFreeHead].prev;  // the slot freed most recently
                Unlink(i);
                slots_[i].request = request;
                slots_[i].request.Slot = i;
                slots_[i].pending = true;
                if (const std::uint8_t* full = vxd::CurrentRemoteAddress()) {
                    std::memcpy(slots_[i].address, full, kRequestAddressSize);
                } else {
                    std::memset(slots_[i].address, 0, kRequestAddressSize);
                    // An IPv4 address is stored in its IPv6-mapped form: ten zero bytes, two of
                    // 0xFF, then the four address bytes, so 10, 0, 0, 1 land at 12 to 15.
                    slots_[i].address[10] = slots_[i].address[11] = 0xFF;
                    std::memcpy(slots_[i].address + 12, request.RemoteAddr.bytes, 4);
                }
                std::memcpy(slots_[i].identity.data(), caller.data(), caller.size());
                AppendTail(kPendingHead, i);
                wait.lock();
                if (waiting) --slotWaiters_;
                return i;
            }
        }
        wait.lock();
        if (!waiting) {
            // A thread counts as a waiter once, on its first failed look. At the limit it is
            // refused at once instead of waiting for the deadline.
            if (slotWaiters_ >= kMaxSlotWaiters) return kSlotRefused;
            waiting = true;
            ++slotWaiters_;
        }
        if (!wake_.wait_until(wait, deadline, [&] { return !open_ || channel_ != channel || freed_ != freedSeen; })) {
            --slotWaiters_;
            return kSlotRefused;
        }
    }
    if (waiting) --slotWaiters_;
    return kChannelGone;
}

std::uint32_t RequestQueue::Read(std::uint8_t* out, bool whole) {
    vxd::SemaphoreHold hold(lock_);
    if (!slots_) return 0;
    for (std::uint32_t i = slots_[kPendingHead].next; i != kPendingHead; i = slots_[i].next) {
        Slot& s = slots_[i];
        if (s.Delivered()) continue;
        AppRequest copy = s.request;
        copy.Delivered = 0;
        copy.AnsweredByRule = 0;
        std::memcpy(out, &copy, kAppRequestSize);
        s.Delivered() = 1;
        if (!whole) return kAppRequestSize;
        std::memcpy(out + kAppRequestSize, s.address, kRequestAddressSize);
        std::memcpy(out + kAppRequestSize + kRequestAddressSize, s.identity.data(), kRequestIdentitySize);
        return kRequestWholeSize;
    }
    return 0;
}

bool RequestQueue::ReadAddress(std::uint32_t slot, std::uint8_t* out16) {
    vxd::SemaphoreHold hold(lock_);
    if (!slots_ || slot < kFirstRequestSlot || slot >= kSlots || !slots_[slot].pending) return false;
    std::memcpy(out16, slots_[slot].address, kRequestAddressSize);
    return true;
}

bool RequestQueue::ReadIdentity(std::uint32_t slot, std::uint8_t* out) {
    vxd::SemaphoreHold hold(lock_);
    if (!slots_ || slot < kFirstRequestSlot || slot >= kSlots || !slots_[slot].pending) return false;
    std::memcpy(out, slots_[slot].identity.data(), identity::kIdentityRecordSize);
    return true;
}

void RequestQueue::Answer(const AppRequest& answer) {
    const std::uint32_t i = answer.Slot;
    {
        vxd::SemaphoreHold hold(lock_);
        if (!slots_ || i < kFirstRequestSlot || i >= kSlots || !slots_[i].pending) return;
        std::lock_guard lock(wakeMutex_);
        slots_[i].request.Verdict = answer.Verdict.get();
        slots_[i].Answered() = 1;
        ++answers_;
        if (answerEvent_) vxd::SetWin32Event(answerEvent_);
    }
    // Woken once both locks are free: a waiter woken earlier would only wake
    // to wait for them, and each wake-up costs more than the answer itself.
    wake_.notify_all();
}

// The queue owns the handle from here on and closes the one it replaces; setting the same handle
// again leaves it open. The mutex is the one Ask signals under, so it never signals a handle
// closed here.
void RequestQueue::SetRequestEvent(vxd::EventHandle h) {
    std::lock_guard lock(wakeMutex_);
    if (requestEvent_ && requestEvent_ != h) vxd::CloseVxDHandle(requestEvent_);
    requestEvent_ = h;
}

void RequestQueue::SetAnswerEvent(vxd::EventHandle h) {
    std::lock_guard lock(wakeMutex_);
    if (answerEvent_ && answerEvent_ != h) vxd::CloseVxDHandle(answerEvent_);
    answerEvent_ = h;
}

vxd::EventHandle RequestQueue::RequestEvent() const {
    std::lock_guard lock(wakeMutex_);
    return requestEvent_;
}

vxd::EventHandle RequestQueue::AnswerEvent() const {
    std::lock_guard lock(wakeMutex_);
    return answerEvent_;
}

unsigned RequestQueue::SlotWaiters() const {
    std::lock_guard lock(wakeMutex_);
    return slotWaiters_;
}

// Counts delivered questions too: a slot leaves the pending list when its asker picks up the
// verdict, not when it is read.
std::size_t RequestQueue::PendingCount() {
    vxd::SemaphoreHold hold(lock_);
    std::size_t n = 0;
    if (slots_)
        for (std::uint32_t i = slots_[kPendingHead].next; i != kPendingHead; i = slots_[i].next) ++n;
    return n;
}

}  // namespace waldr
