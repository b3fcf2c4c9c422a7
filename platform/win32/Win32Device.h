// The device and event calls of the program side, in the shape the driver
// interface and the event channel call them. Handles are opaque objects of
// this library; the device is the waldr socket, events are eventfds.
#pragma once

#include <cstdint>

namespace win32 {

using DWORD = std::uint32_t;
using BOOL = int;
using LPVOID = void*;
using LPCVOID = const void*;
using LPDWORD = DWORD*;
using LPCSTR = const char*;
struct HandleObject;
using HANDLE = HandleObject*;

constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;
inline const HANDLE INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~std::uintptr_t(0));

constexpr DWORD GENERIC_READ = 0x80000000;
constexpr DWORD GENERIC_WRITE = 0x40000000;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD CREATE_NEW = 1;
constexpr DWORD FILE_FLAG_DELETE_ON_CLOSE = 0x04000000;

constexpr DWORD INFINITE = 0xFFFFFFFF;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_TIMEOUT = 0x102;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;

constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_GEN_FAILURE = 31;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
// Bit 29 marks a code of this library: the device socket is served by a
// process that runs neither as root nor as the caller's own user.
constexpr DWORD ERROR_DEVICE_NOT_ROOT = 0x20000001;

// Error of the last failed call on this thread. A device-control call the
// driver failed leaves the driver's status here.
DWORD GetLastError();
void SetLastError(DWORD error);

// Opens "\\.\WALDR" or "\\.\WALDR.VXD" (case-insensitive) by connecting to the
// device socket ($WALDR_DEVICE, else /run/waldr/WALDR). Any other name fails
// with ERROR_FILE_NOT_FOUND; a refused peer gets ERROR_ACCESS_DENIED; a socket
// served by another user than root gets ERROR_DEVICE_NOT_ROOT.
HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode, LPVOID securityAttributes,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile);

// One control call. Calls on one handle from several threads are serialised.
// The buffers may be the same memory. FALSE with GetLastError() = the driver's
// status when it is not 0; ERROR_GEN_FAILURE when the daemon is gone.
BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, LPVOID inBuffer, DWORD inBufferSize, LPVOID outBuffer,
                     DWORD outBufferSize, LPDWORD bytesReturned, LPVOID overlapped);

// Closes a device or an event handle.
BOOL CloseHandle(HANDLE object);

HANDLE CreateEventA(LPVOID securityAttributes, BOOL manualReset, BOOL initialState, LPCSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
BOOL PulseEvent(HANDLE event);  // as SetEvent: waiters poll and reset themselves
DWORD WaitForSingleObject(HANDLE event, DWORD milliseconds);

// The 32-bit value that identifies `event` to the driver in
// CTL_SET_REQUEST_EVENT / CTL_SET_ANSWER_EVENT; 0 for anything but an event of
// this library. DeviceIoControl passes the event itself along with such a call.
DWORD OpenVxDHandle(HANDLE event);

}  // namespace win32
