// Look-ups in this host's password and group databases. Thread-safe.
#pragma once

#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

namespace vesk::fs {

// A `passwd` or a `group`, with the storage that its strings point into.
template <typename Entry>
class AccountRecord {
 public:
  // `lookUp` is getpwnam_r or one of its like. The storage doubles from `size` until the record
  // fits, but not beyond `maxSize`.
  template <typename Id>
  AccountRecord(int (*lookUp)(Id, Entry*, char*, size_t, Entry**), Id id, size_t size,
                size_t maxSize) {
    for (size_ = size;; size_ *= 2) {
      buffer_ = std::make_unique_for_overwrite<char[]>(size_);
      Entry* result = nullptr;
      error_ = lookUp(id, &entry_, buffer_.get(), size_, &result);
      found_ = error_ == 0 && result != nullptr;
      if (error_ != ERANGE || size_ * 2 > maxSize) return;
    }
  }

  explicit operator bool() const { return found_; }
  const Entry& operator*() const { return entry_; }
  const Entry* operator->() const { return &entry_; }
  // 0 also when there simply is no such record.
  int error() const { return error_; }
  size_t storageSize() const { return size_; }

 private:
  Entry entry_{};
  std::unique_ptr<char[]> buffer_;
  size_t size_ = 0;
  int error_ = 0;
  bool found_ = false;
};

// The user's groups, the primary one first. Nothing, with errno set, when they cannot be read.
std::optional<std::vector<gid_t>> ReadGroupList(const passwd& user);

}  // namespace vesk::fs
