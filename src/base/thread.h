#pragma once

#include <cerrno>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

namespace vesk::fs {

// The kernel's id of the calling thread, asked for once.
uint64_t GetMyThreadId();

// What debuggers and `top` show; cut to 15 characters.
void SetMyThreadName(std::string_view name);

// Runs `body` on a new named thread, which the caller joins. Returns 0 or an error code.
template <typename Body>
[[nodiscard]] int StartThread(std::string_view name, Body body, std::thread* thread) {
  try {
    *thread = std::thread([name = std::string(name), body = std::move(body)]() mutable {
      SetMyThreadName(name);
      body();
    });
    return 0;
  } catch (const std::system_error& error) {
    return error.code().value();
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
}

// The same for a thread that nobody joins.
template <typename Body>
[[nodiscard]] int StartDetachedThread(std::string_view name, Body body) {
  std::thread thread;
  if (int err = StartThread(name, std::move(body), &thread)) return err;
  thread.detach();
  return 0;
}

}  // namespace vesk::fs
