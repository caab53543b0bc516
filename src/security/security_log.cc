#include "security/security_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>

#include "base/clock.h"
#include "base/string_printf.h"

namespace vesk::fs {
namespace {

std::atomic<SecurityLogWriter> g_rpcServerWriter = nullptr;

void Write(const std::string& text) {
  if (SecurityLogWriter writer = g_rpcServerWriter) {
    writer(text);
  } else {
    fputs(text.c_str(), stderr);
  }
}

std::string TimeStamp() {
  const timeval now = WallTimeval();
  tm local = {};
  localtime_r(&now.tv_sec, &local);
  return StringPrintf("%04d-%02d-%02d %02d:%02d:%02d,%04ld", local.tm_year + 1900, local.tm_mon + 1,
                      local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, now.tv_usec / 100);
}

}  // namespace

int security_logLevel = 0;

void SecurityLog(SecurityLogLevel level, const char* format, ...) {
  if (security_logLevel < level) return;
  va_list args;
  va_start(args, format);
  Write(StringVPrintf(format, args));
  va_end(args);
}

void SecurityLogStamped(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Write(TimeStamp() + StringVPrintf(format, args));
  va_end(args);
}

void AttachRpcServerToSecurity(SecurityLogWriter writer) { g_rpcServerWriter = writer; }

bool IsRpcServerAttachedToSecurity() { return g_rpcServerWriter != nullptr; }

}  // namespace vesk::fs
