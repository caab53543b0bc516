// The security code's messages: plain lines, apart from the tracer. None holds a key or a ticket.
#pragma once

#include <string_view>

namespace vesk::fs {

// A message is written when its level is at most this. Only the host program changes it.
extern int security_logLevel;

enum SecurityLogLevel { kSecurityFailure = 0, kSecurityWarning = 1, kSecurityProgress = 2 };

[[gnu::format(printf, 2, 3)]] void SecurityLog(SecurityLogLevel level, const char* format, ...);

// Written at every level, behind the local time.
[[gnu::format(printf, 1, 2)]] void SecurityLogStamped(const char* format, ...);

// Writes to the log stream of the calling thread's RPC server. Called on any thread, possibly
// under security_mtx().
using SecurityLogWriter = void (*)(std::string_view text);

// Failures go to `tracer` too, once it is set, so that the host's trace says what went wrong and
// not only what followed from it. Set by the client when it sets its tracer up.
void AttachTracerToSecurity(SecurityLogWriter tracer);

// The transport calls this once an RPC server serves CpuQ_Rpc. From then on messages go to
// `writer` instead of standard error, and Security::DecryptTicketAwait runs on that queue.
void AttachRpcServerToSecurity(SecurityLogWriter writer);
bool IsRpcServerAttachedToSecurity();

}  // namespace vesk::fs
