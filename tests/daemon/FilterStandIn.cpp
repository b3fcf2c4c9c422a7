// A packet filter that only remembers what the control codes did to it, for
// driving the driver frame without the matcher.
#include "driver/PacketFilter.h"

namespace waldr {
namespace {
bool enabled = false;
std::size_t count = 0;
}  // namespace

void PacketFilter::Reset() { enabled = false, count = 0; }
void PacketFilter::Load(const std::uint8_t*, std::size_t size) { count = size / kFilterRecordSize; }
void PacketFilter::SetEnabled(bool on) { enabled = on; }
bool PacketFilter::Enabled() const { return enabled; }
std::size_t PacketFilter::Count() const { return count; }
std::uint8_t PacketFilter::Match(const std::uint8_t*, std::size_t, std::uint8_t) { return kActionPass; }
std::size_t PacketFilter::ReadLog(std::uint8_t*, std::size_t) { return 0; }
void PacketFilter::SetAuthorisedPorts(const AuthorisedPortSource*) {}

}  // namespace waldr
