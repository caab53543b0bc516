/*
 * Formats security messages and hands them to the attached writer, or to standard error while
 * there is none. Both writers are atomic pointers, so they can be attached while other threads
 * log. Failures also go to the tracer, even when the level keeps them from the ordinary output.
 */
#include "security/security_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "base/string_printf.h"
#include "base/time_stamp.h"

namespace vesk::fs {
namespace {

std::atomic<SecurityLogWriter> g_rpcServerWriter = nullptr;
std::atomic<SecurityLogWriter> g_tracer = nullptr;

void Write(const std::string& text) {
  // Loaded once, so the pointer tested is the one called.
  if (SecurityLogWriter writer = g_rpcServerWriter) {
    writer(text);
  } else {
    fputs(text.c_str(), stderr);
  }
}

}  // namespace

int security_logLevel = 0;

void SecurityLog(SecurityLogLevel level, const char* format, ...) {
  SecurityLogWriter tracer = level == kSecurityFailure ? g_tracer.load() : nullptr;
  // Spares the formatting when nobody would receive the text.
  if (security_logLevel < level && tracer == nullptr) return;
  va_list args;
  va_start(args, format);
  const std::string text = StringVPrintf(format, args);
  va_end(args);
  if (security_logLevel >= level) Write(text);
  if (tracer != nullptr) tracer(text);
}

void SecurityLogStamped(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Write(TimeStamp() + StringVPrintf(format, args));
  va_end(args);
}

void AttachTracerToSecurity(SecurityLogWriter tracer) { g_tracer = tracer; }

void AttachRpcServerToSecurity(SecurityLogWriter writer) { g_rpcServerWriter = writer; }

bool IsRpcServerAttachedToSecurity() { return g_rpcServerWriter != nullptr; }

}  // namespace vesk::fs
