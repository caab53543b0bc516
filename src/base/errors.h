// Error codes are errno values, plus these of the platform's own.
#pragma once

#include <cerrno>

namespace vesk::fs {

inline constexpr int kErrServerRetry = 119;  // The server asks for the call to be made again.
inline constexpr int kErrCrossClusterSymlink = 136;
inline constexpr int kErrInvalidRegionSize = 137;
inline constexpr int kErrImpersonationRefused = 243;
inline constexpr int kErrNoTicket = 20020;
inline constexpr int kErrInvalidTicket = 20021;
inline constexpr int kErrGatewayRetry = 20022;  // A gateway asks for the call to be made again.

// The text of a code of either sign. Thread-safe, and leaves errno alone. The text is a constant,
// except "Unknown error N", which lasts until the thread has asked for eight more of its kind.
const char* STRERROR(int err);

// The same without the platform's own texts: a thread-safe strerror.
const char* SystemErrorText(int err);

}  // namespace vesk::fs
