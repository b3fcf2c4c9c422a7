// A protocol of the NDIS model: registers with NDIS, binds the adapters NDIS
// offers it (WAN protocols WAN links, others the rest), sends frames down its
// bindings and takes the frames indicated to it. Its receive handlers are the
// end of every receive chain: a frame that reaches them counts as accepted.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ndis/Ndis.h"

namespace ndis {

struct ProtocolOptions {
    std::string name;
    std::uint8_t major = 3;  // protocol version declared in the characteristics: 3, 4 or 5
    std::uint8_t minor = 0;
    bool wan = false;        // binds WAN links and speaks their three-argument calls
    bool accepts = true;     // false: answers indications with "not accepted"
    bool keepFrames = true;  // keep received frames for TakeReceived (tests)
};

class ModelProtocol {
public:
    ModelProtocol(Ndis& ndis, ProtocolOptions options);
    ~ModelProtocol();
    ModelProtocol(const ModelProtocol&) = delete;
    ModelProtocol& operator=(const ModelProtocol&) = delete;

    NdisHandle Handle() const { return handle_; }
    NdisStatus RegistrationStatus() const { return registration_; }
    // The open block binding this protocol to `adapter`, 0 when none.
    NdisHandle BindingFor(NdisHandle adapter) const;

    // Sends one frame down the binding to `adapter` (NdisSend, on a WAN
    // link NdisWanSend); returns the send status.
    NdisStatus Send(NdisHandle adapter, const std::uint8_t* frame, std::size_t size);
    // Indicates one frame on `adapter` through every binding and tells whether
    // this protocol's receive handlers took it: whatever sits in the chain
    // between them may drop it. Any thread; each call answers for its own frame.
    bool IndicateReceive(NdisHandle adapter, const std::uint8_t* frame, std::size_t size);
    // Sends the frames as one packet array (NdisSendPackets).
    void SendPackets(NdisHandle adapter, const std::vector<std::vector<std::uint8_t>>& frames);

    // Frames that reached this protocol's receive handlers and were taken.
    std::uint64_t Accepted() const { return accepted_.load(); }
    std::vector<std::vector<std::uint8_t>> TakeReceived();

private:
    std::uint32_t OnBind(Args a);
    std::uint32_t OnReceive(Args a);
    std::uint32_t OnReceivePacket(Args a);
    std::uint32_t Take(std::vector<std::uint8_t> frame);
    NdisHandle MakePacket(const std::uint8_t* frame, std::size_t size, Address* memory);
    void FreePacket(NdisHandle packet, Address memory);

    Ndis& ndis_;
    ProtocolOptions options_;
    std::vector<Address> code_;
    Address name_ = 0;
    NdisHandle handle_ = 0;
    NdisStatus registration_ = kStatusFailure;
    NdisHandle packetPool_ = 0, bufferPool_ = 0;
    NdisHandle transferPacket_ = 0, transferBuffer_ = 0;
    Address transferMemory_ = 0;
    NdisHandle sendPacket_ = 0, sendBuffer_ = 0;
    Address sendMemory_ = 0;
    std::uint8_t* sendBytes_ = nullptr;
    std::mutex sendMutex_;

    std::mutex transferMutex_;
    mutable std::mutex mutex_;
    std::map<NdisHandle, NdisHandle> bindings_;  // adapter -> open block
    std::vector<std::vector<std::uint8_t>> received_;
    std::atomic<std::uint64_t> accepted_{0};
};

}  // namespace ndis
