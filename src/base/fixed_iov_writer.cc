/*
 * Spreads a byte stream over pages of one size. Each page is filled before the next is taken, so
 * dividing an offset by the page size gives its page, and the remainder its place there. Init and
 * the destructor both give pages back through ReleaseMem.
 */
#include "base/fixed_iov_writer.h"

#include <algorithm>
#include <cstring>

#include "base/check.h"

namespace vesk::fs {

const PageSupply FixedIOVWriter::kHeapPages = {
    [](size_t size) -> void* { return new char[size]; },
    [](void* page, size_t) { delete[] static_cast<char*>(page); },
};

void FixedIOVWriter::Init(size_t allocSz) {
  VESK_CHECK(allocSz > 0);
  // Comes before the new size is stored, since pages go back with the size they were taken with.
  ReleaseMem();
  allocSz_ = allocSz;
}

void FixedIOVWriter::CopyIn(const void* source, size_t byteCount) {
  for (size_t done = 0; done < byteCount;) {
    // Holds when all pages are full, and also at 0 bytes and no pages.
    if (size_ == pages_.size() * allocSz_) {
      pages_.reserve(pages_.size() + 1);  // Before the page, so that a failure loses none.
      pages_.push_back({supply_->take(allocSz_), 0});
    }
    iovec& page = pages_.back();
    const size_t chunk = std::min(byteCount - done, allocSz_ - page.iov_len);
    std::memcpy(static_cast<char*>(page.iov_base) + page.iov_len,
                static_cast<const char*>(source) + done, chunk);
    page.iov_len += chunk;
    size_ += chunk;
    done += chunk;
  }
}

void FixedIOVWriter::CopyOut(void* destination, size_t byteCount, size_t offset) const {
  // Testing the offset first keeps the subtraction from wrapping, as offset + byteCount could.
  VESK_CHECK(offset <= size_ && byteCount <= size_ - offset);
  for (size_t done = 0; done < byteCount;) {
    const iovec& page = pages_[(offset + done) / allocSz_];
    const size_t start = (offset + done) % allocSz_;
    const size_t chunk = std::min(byteCount - done, allocSz_ - start);
    std::memcpy(static_cast<char*>(destination) + done,
                static_cast<const char*>(page.iov_base) + start, chunk);
    done += chunk;
  }
}

void FixedIOVWriter::ReleaseMem() {
  for (const iovec& page : pages_) supply_->give(page.iov_base, allocSz_);
  pages_.clear();
  size_ = 0;
}

}  // namespace vesk::fs
