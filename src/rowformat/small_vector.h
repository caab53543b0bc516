/*
 * Keeps elements in place until there are more than kInline, then all of them in a vector. The
 * size alone tells which of the two is in use, so pointers and iterators do not survive the push
 * that crosses over.
 */
#pragma once

#include <cstddef>
#include <type_traits>
#include <vector>

namespace vesk::fs {

// A growing array that uses the heap only beyond `kInline` elements.
template <typename T, size_t kInline>
class SmallVector {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  T* data() { return size_ <= kInline ? inline_ : heap_.data(); }
  const T* data() const { return size_ <= kInline ? inline_ : heap_.data(); }
  T* begin() { return data(); }
  T* end() { return data() + size_; }
  const T* begin() const { return data(); }
  const T* end() const { return data() + size_; }
  T& operator[](size_t i) { return data()[i]; }
  const T& operator[](size_t i) const { return data()[i]; }

  void push_back(const T& element) {
    if (size_ < kInline) {
      inline_[size_] = element;
    } else {
      // With kInline at 4, the fifth push copies the four here. The assign also drops what the
      // vector kept from before a clear().
      if (size_ == kInline) heap_.assign(inline_, inline_ + kInline);
      heap_.push_back(element);
    }
    ++size_;
  }
  void clear() { size_ = 0; }

 private:
  T inline_[kInline] = {};
  std::vector<T> heap_;
  size_t size_ = 0;
};

}  // namespace vesk::fs
