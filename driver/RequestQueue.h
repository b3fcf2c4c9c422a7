// The queue of per-program questions between the transport hooks, which park
// the asking thread, and the program, which reads each request and answers it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "driver/ProcessKey.h"
#include "driver/shared/AppTable.h"
#include "driver/shared/DriverRecords.h"
#include "platform/identity/ProcessIdentity.h"
#include "platform/vxd/Vmm.h"

namespace waldr {

class RequestQueue {
public:
    static constexpr std::uint32_t kSlots = 100;
    static constexpr std::uint32_t kPendingHead = 0;
    static constexpr std::uint32_t kFreeHead = 1;
    static constexpr std::uint32_t kFirstRequestSlot = 2;
    // Questions that may wait for a slot at once; each parks a thread of the
    // socket monitor, so the bound keeps threads for work that asks nothing.
    static constexpr unsigned kMaxSlotWaiters = 8;
    static constexpr std::chrono::milliseconds kDefaultSlotWait{10000};

    // Establishes the identity of a process from its pid; nullopt when it cannot.
    using Establisher = std::function<std::optional<identity::ProcessIdentity>(std::uint32_t pid)>;

    explicit RequestQueue(const ProcessKey& key);
    ~RequestQueue();
    RequestQueue(const RequestQueue&) = delete;
    RequestQueue& operator=(const RequestQueue&) = delete;

    // Allocates the zeroed slot table once. False when the memory is missing;
    // every other call then leaves the table alone and asks end as allowed.
    bool Initialise();
    // Closes the channel, waits until every asking thread has left, frees the table.
    void Shutdown();
    bool HasSlots() const { return slots_ != nullptr; }

    // Empty pending list, slots 2..99 on the free list; opens the channel and
    // resets the answer event. Threads still waiting from before are released as allowed.
    void Reset();
    // Closes the channel and sets the answer event: every waiting request ends as allowed.
    void Close();
    bool IsOpen() const;

    // Asks the program about an operation of the calling program thread; true
    // when allowed. Blocks without time limit until answered or the channel
    // closes. A question that finds every slot taken waits for one at most
    // SlotWait(), and only while fewer than kMaxSlotWaiters wait; then it is
    // refused: a question that cannot be put is never passed. The full remote
    // address is the thread's (vxd::CurrentRemoteAddress), else the IPv4 one.
    // The program asked about is the thread's (vxd::CurrentCallerIdentity),
    // else the one the establisher finds for the pid now; a question about a
    // program that cannot be established (gone, or its path not fit for the
    // record) is refused without being asked. A question the application
    // table settles gets the table's answer at once; one it leaves to a
    // person while nobody answers is Unanswered().
    bool Ask(std::uint32_t operation, std::uint32_t processHandle, std::uint32_t remoteAddrNetworkOrder,
             std::uint16_t port);
    // The answer Ask would give without putting the question to the program
    // (none to ask, the application table's), for a thread that must not wait;
    // nullopt when the question would be put. Only for a thread that names
    // the program it acts for (vxd::CurrentCallerIdentity): it never reads
    // /proc for one.
    std::optional<bool> AskAtOnce(std::uint32_t operation, std::uint32_t processHandle, std::uint16_t port);
    // Copies the oldest undelivered request into `out` (28 bytes); returns 28, or 0 when none.
    // `whole`: its address and identity record follow (kRequestWholeSize bytes).
    std::uint32_t Read(std::uint8_t* out, bool whole = false);
    // The full remote address of the request pending in `slot` (16 bytes, an
    // IPv4 address as ::ffff:a.b.c.d); false when the slot holds no pending request.
    bool ReadAddress(std::uint32_t slot, std::uint8_t* out16);
    // The identity record of the program the request pending in `slot` is
    // about (identity::kIdentityRecordSize bytes); false when the slot holds
    // no pending request.
    bool ReadIdentity(std::uint32_t slot, std::uint8_t* out);
    // Records the verdict of `answer` in its slot and wakes the waiting threads.
    // An answer naming no pending request slot is ignored.
    void Answer(const AppRequest& answer);

    // The application rules the daemon decides by, replaced whole; null: none.
    void SetAppTable(std::shared_ptr<const AppTable> table);
    std::shared_ptr<const AppTable> Table() const;
    bool HasAppTable() const { return hasTable_.load(); }
    // What a question that needs a person gets while nobody answers (and
    // what parked questions get when the answerer goes): fail open passes
    // it, fail closed refuses it. Without a table per-program control ends
    // with its answerer and the questions pass.
    void SetFailOpen(bool open) { failOpen_ = open; }
    // Questions refused because they needed a person while nobody answered.
    std::uint64_t Unanswered() const { return unanswered_.load(); }

    // Store a ring-0 event handle, closing the one stored before.
    void SetRequestEvent(vxd::EventHandle h);
    void SetAnswerEvent(vxd::EventHandle h);
    vxd::EventHandle RequestEvent() const;
    vxd::EventHandle AnswerEvent() const;

    // Requests currently pending (for tests and diagnostics).
    std::size_t PendingCount();
    // Questions waiting for a free slot.
    unsigned SlotWaiters() const;
    void SetSlotWait(std::chrono::milliseconds wait) { slotWait_ = wait; }
    // Set before the first question; identity::Establish unless replaced.
    void SetEstablisher(Establisher establish) { establish_ = std::move(establish); }
    // Questions refused because their program could not be established.
    std::uint64_t Unestablished() const { return unestablished_.load(); }
    std::chrono::milliseconds SlotWait() const { return slotWait_; }

private:
    struct Slot {
        std::uint32_t next;
        std::uint32_t prev;
        AppRequest request;
        bool pending;
        std::uint8_t address[kRequestAddressSize];  // the full remote address
        identity::IdentityRecord identity;          // the program asked about

        // While the request waits in its slot, its bytes 4 and 5 say whether
        // the program has read it and whether it has answered; the copy the
        // program reads carries both as 0.
        std::uint8_t& Delivered() { return request.Delivered; }
        std::uint8_t& Answered() { return request.AnsweredByRule; }
    };

    // Takes the slot freed most recently for `request`, waiting for one when
    // none is free. kSlotRefused when none came in time, kChannelGone when
    // the channel closed or was rebuilt meanwhile.
    std::uint32_t TakeSlot(const AppRequest& request, const identity::IdentityRecord& caller, std::uint64_t channel);
    struct Caller {
        std::string path;
        identity::IdentityRecord record;
    };
    // The program asking through `processHandle`; nullopt (counted, said
    // once) when it cannot be established.
    std::optional<Caller> CallerOf(std::uint32_t processHandle);
    AppDecision Decide(const Caller& caller, std::uint32_t operation, std::uint16_t port) const;
    // The verdict of a question that needs a person nobody is there to be.
    bool NobodyAnswers(const Caller& caller, std::uint32_t operation);
    // What a question parked for an answerer that went gets.
    bool Released() const { return !hasTable_.load() || failOpen_.load(); }
    static constexpr std::uint32_t kSlotRefused = 0;
    static constexpr std::uint32_t kChannelGone = 1;

    void Unlink(std::uint32_t i);
    void AppendTail(std::uint32_t head, std::uint32_t i);
    bool ListEmpty(std::uint32_t head) const { return slots_[head].next == head; }

    const ProcessKey& key_;
    Slot* slots_ = nullptr;
    vxd::Semaphore lock_{1};  // over both lists

    // Parking: waiters sleep on `wake_`; answers, resets and closes notify it
    // whenever they set the answer event.
    mutable std::mutex wakeMutex_;
    std::condition_variable wake_;
    bool open_ = false;
    std::uint64_t channel_ = 0;  // bumped by every reset
    std::uint64_t answers_ = 0;  // bumped by every answer
    std::uint64_t freed_ = 0;    // bumped by every slot that goes back to the free list
    unsigned askers_ = 0;
    unsigned slotWaiters_ = 0;
    std::atomic<std::chrono::milliseconds> slotWait_{kDefaultSlotWait};
    vxd::EventHandle requestEvent_ = 0;
    vxd::EventHandle answerEvent_ = 0;
    Establisher establish_;
    std::atomic<std::uint64_t> unestablished_{0};
    mutable std::mutex tableMutex_;
    std::shared_ptr<const AppTable> table_;  // under tableMutex_
    std::atomic<bool> hasTable_{false};
    std::atomic<bool> failOpen_{true};
    std::atomic<std::uint64_t> unanswered_{0};
    // Programs and operations refused unanswered, each said once on stderr.
    std::mutex saidMutex_;
    std::set<std::pair<std::string, std::uint32_t>> said_;  // under saidMutex_
};

}  // namespace waldr
