// Device-control codes of the waldr device and the statuses it answers with.
#pragma once

#include <cstdint>

namespace waldr {

constexpr std::uint32_t kDeviceType = 0x7106;

constexpr std::uint32_t ControlCode(std::uint32_t function, std::uint32_t access) {
    return (kDeviceType << 16) | (access << 14) | (function << 2);
}

constexpr std::uint32_t CTL_GET_VERSION = ControlCode(0x000, 0);
constexpr std::uint32_t CTL_START_APP_CONTROL = ControlCode(0x001, 0);
constexpr std::uint32_t CTL_STOP_APP_CONTROL = ControlCode(0x002, 0);
constexpr std::uint32_t CTL_LOAD_FILTERS = ControlCode(0x100, 0);
constexpr std::uint32_t CTL_FILTER_ON = ControlCode(0x101, 0);
constexpr std::uint32_t CTL_FILTER_OFF = ControlCode(0x102, 0);
constexpr std::uint32_t CTL_READ_LOG = ControlCode(0x103, 0);
constexpr std::uint32_t CTL_READ_COUNTERS = ControlCode(0x104, 0);
constexpr std::uint32_t CTL_READ_CONNECTIONS = ControlCode(0x105, 0);
constexpr std::uint32_t CTL_SET_REQUEST_EVENT = ControlCode(0x202, 3);
constexpr std::uint32_t CTL_SET_ANSWER_EVENT = ControlCode(0x203, 3);
constexpr std::uint32_t CTL_READ_REQUEST = ControlCode(0x204, 3);
constexpr std::uint32_t CTL_ANSWER_REQUEST = ControlCode(0x205, 3);
constexpr std::uint32_t CTL_SET_CLIENT_PROCESS = ControlCode(0x207, 3);
// An addition to the designed codes: the full remote address of a pending
// request (IPv6 requests carry 0.0.0.0 in the 28-byte record).
constexpr std::uint32_t CTL_READ_REQUEST_ADDRESS = ControlCode(0x208, 3);
// An addition too: the identity of the program a pending request is about, as
// the daemon established it when the program acted (the pid in the 28-byte
// record may name another program by the time the answerer looks).
constexpr std::uint32_t CTL_READ_REQUEST_IDENTITY = ControlCode(0x209, 3);
// An addition too: the next request with its address and identity in one
// call, as CTL_READ_REQUEST, CTL_READ_REQUEST_ADDRESS and
// CTL_READ_REQUEST_IDENTITY would give them (each call costs a round trip).
constexpr std::uint32_t CTL_READ_REQUEST_WHOLE = ControlCode(0x20A, 3);
// An addition too: an answer the program's rules gave without a person (the
// 28-byte record as CTL_ANSWER_REQUEST takes it); the daemon takes it as any
// answer, as what the rules settle it decides itself by the application table.
constexpr std::uint32_t CTL_ANSWER_BY_RULES = ControlCode(0x20B, 3);
// Additions too: the application table (AppTable's byte form) the daemon
// decides questions by while a program answers and while none does; read
// back, and cleared (per-program control then ends with its answerer).
constexpr std::uint32_t CTL_LOAD_APP_TABLE = ControlCode(0x10A, 0);
constexpr std::uint32_t CTL_READ_APP_TABLE = ControlCode(0x10B, 0);
constexpr std::uint32_t CTL_CLEAR_APP_TABLE = ControlCode(0x10C, 0);
// Additions too: the log and the connection table with each record's full
// addresses (IPv6 packets and connections carry 0.0.0.0 in the records).
constexpr std::uint32_t CTL_READ_LOG_ADDRESSED = ControlCode(0x106, 0);
constexpr std::uint32_t CTL_READ_CONNECTIONS_ADDRESSED = ControlCode(0x107, 0);
// An addition too: any process's identity by its pid (the programs of the
// connection table, whatever user runs them).
constexpr std::uint32_t CTL_READ_PROCESS_IDENTITY = ControlCode(0x108, 0);
// An addition too: the host names local programs looked up for addresses (a
// pending request's, the connection table's, the log's), learnt from the DNS
// answers they received.
constexpr std::uint32_t CTL_READ_HOST_NAMES = ControlCode(0x109, 0);
// An addition too: who holds per-program control, so that a second desktop
// user's program can stay out of the way (4 bytes out, AppControlHolder).
constexpr std::uint32_t CTL_QUERY_APP_CONTROL = ControlCode(0x003, 0);
// Additions too: the traffic history (HistoryRecords.h) read by any handle,
// cleared by root or the controlling handle.
constexpr std::uint32_t CTL_READ_HISTORY = ControlCode(0x110, 0);
constexpr std::uint32_t CTL_CLEAR_HISTORY = ControlCode(0x111, 0);
enum AppControlHolder : std::uint32_t { kAppControlOff = 0, kAppControlThisHandle = 1, kAppControlOtherHandle = 2 };

// Codes the system itself sends for the open and the close of a handle.
constexpr std::uint32_t CTL_OPEN_HANDLE = 0;
constexpr std::uint32_t CTL_CLOSE_HANDLE = 0xFFFFFFFF;

constexpr std::uint32_t STATUS_SUCCESS = 0;
constexpr std::uint32_t STATUS_INVALID_PARAMETER = 0xC000000D;
constexpr std::uint32_t STATUS_NO_PARAMETER_BLOCK = 0xFFFFFFFF;
// CTL_START_APP_CONTROL while another handle holds per-program control.
constexpr std::uint32_t STATUS_DEVICE_BUSY = 0x80000011;
// A code this handle may not call: the questions and answers belong to the
// handle that holds per-program control, and only it or root may steer while it does.
constexpr std::uint32_t STATUS_ACCESS_DENIED = 0xC0000022;
// The history's store could not carry the call out (said on the daemon's stderr).
constexpr std::uint32_t STATUS_UNSUCCESSFUL = 0xC0000001;
// The history's codes on a daemon that keeps none (no state folder).
constexpr std::uint32_t STATUS_INVALID_DEVICE_REQUEST = 0xC0000010;
// CTL_READ_APP_TABLE with an output shorter than the table.
constexpr std::uint32_t STATUS_BUFFER_TOO_SMALL = 0xC0000023;

static_assert(CTL_GET_VERSION == 0x71060000 && CTL_START_APP_CONTROL == 0x71060004 &&
              CTL_STOP_APP_CONTROL == 0x71060008 && CTL_LOAD_FILTERS == 0x71060400 && CTL_FILTER_ON == 0x71060404 &&
              CTL_FILTER_OFF == 0x71060408 && CTL_READ_LOG == 0x7106040C && CTL_READ_COUNTERS == 0x71060410 &&
              CTL_READ_CONNECTIONS == 0x71060414 && CTL_SET_REQUEST_EVENT == 0x7106C808 &&
              CTL_SET_ANSWER_EVENT == 0x7106C80C && CTL_READ_REQUEST == 0x7106C810 &&
              CTL_ANSWER_REQUEST == 0x7106C814 && CTL_SET_CLIENT_PROCESS == 0x7106C81C &&
              CTL_READ_REQUEST_ADDRESS == 0x7106C820 && CTL_READ_REQUEST_IDENTITY == 0x7106C824 &&
              CTL_READ_LOG_ADDRESSED == 0x71060418 && CTL_READ_CONNECTIONS_ADDRESSED == 0x7106041C &&
              CTL_READ_PROCESS_IDENTITY == 0x71060420 && CTL_READ_REQUEST_WHOLE == 0x7106C828 &&
              CTL_READ_HOST_NAMES == 0x71060424 && CTL_ANSWER_BY_RULES == 0x7106C82C &&
              CTL_LOAD_APP_TABLE == 0x71060428 && CTL_READ_APP_TABLE == 0x7106042C &&
              CTL_CLEAR_APP_TABLE == 0x71060430 && CTL_READ_HISTORY == 0x71060440 && CTL_CLEAR_HISTORY == 0x71060444);

}  // namespace waldr
