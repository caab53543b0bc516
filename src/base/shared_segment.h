#pragma once

#include <sys/ipc.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace vesk::fs {

// A System V shared-memory segment, attached for as long as the object lives.
//
// A segment made here is marked for removal at once, so it goes with its last user however the
// process ends; until then other processes attach it by id.
class SharedSegment {
 public:
  // The step that failed, for callers that report each in its own words.
  enum class Step { kGet, kAttach, kMarkForRemoval };
  struct Failure {
    Step step = Step::kGet;
    int id = -1;
  };

  constexpr SharedSegment() = default;
  SharedSegment(SharedSegment&& other) noexcept;
  SharedSegment& operator=(SharedSegment&& other) noexcept;
  ~SharedSegment() { Detach(); }

  // Makes a new zero-filled segment under `key`, which may be IPC_PRIVATE. `flags` holds the
  // permissions and any SHM_ flags. Returns 0 or an error code: EEXIST when the key is taken.
  [[nodiscard]] int Create(key_t key, size_t size, int flags, Failure* failure = nullptr);

  // Attaches the whole of an existing segment. Returns 0 or an error code.
  [[nodiscard]] int Attach(int id, bool read_only = false);

  void Detach();

  // Leaves the segment attached for the life of the process and returns its address.
  void* Release();

  bool attached() const { return id_ != -1; }
  int id() const { return id_; }  // -1 when not attached; 0 is a valid id.
  uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  std::span<uint8_t> bytes() const { return bytes_; }

 private:
  int id_ = -1;
  std::span<uint8_t> bytes_;
};

}  // namespace vesk::fs
