// A stream's reads: into the caller's buffer or as pages lent to it, and each of these through the
// cache or straight from the servers. The private steps return a count or the negated error.

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "base/errors.h"
#include "client/fidmap.h"
#include "client/tulm_client.h"
#include "data/file_io.h"
#include "data/inode_plus.h"
#include "data/page_cache.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

// Bounds the pages that one step of a read holds.
constexpr uint32_t kReadSliceSize = 128 << 10;

// The bytes of `page` from `position` on, at most `wanted`; none where the file has ended.
iovec BytesAt(const Page& page, uint64_t position, int wanted) {
  const uint32_t start = OffsetInLastBlock(position);
  const uint32_t available = page.validLen() > start ? page.validLen() - start : 0;
  return {page.base() + start, std::min<size_t>(available, wanted)};
}

// Bytes that stop short of their block's end are the last of the read or of the file.
bool IsLastPart(const iovec& bytes, uint64_t position) {
  return OffsetInLastBlock(position) + bytes.iov_len < BlockSize;
}

}  // namespace

// The caller's arrays, as far as a read has filled them.
struct InodePlus::Loan {
  void Add(Page* page, const iovec& bytes) {
    pages[count] = page;
    iov[count++] = bytes;
  }

  iovec* iov;
  Page** pages;
  int count = 0;
};

void InodePlus::CountRead(uint64_t bytes, uint64_t localBytes) {
  totalBytesRead_ += bytes;
  localBytesRead_ += localBytes;
}

// ---- Into a buffer ----

int InodePlus::readNext(void* buffer, int len) {
  Operation operation(this);
  if (operation.refused()) return -1;
  MutexLock lock(streamMtx_);
  return operation.Finish(ReadAtPosition(buffer, len));
}

int InodePlus::read(void* buffer, uint64_t position, int len) {
  Operation operation(this);
  if (operation.refused()) return -1;
  MutexLock lock(streamMtx_);
  position_.set(position);
  return operation.Finish(ReadAtPosition(buffer, len));
}

// Taking the position and moving it happen in one turn of the mutex, so that readers on several
// threads each get bytes of their own.
int InodePlus::ReadAtPosition(void* buffer, int len) {
  const uint64_t start = position_.get();
  const int result = CopyFromCache(static_cast<uint8_t*>(buffer), start, len, /*triggerRA=*/true);
  position_.ReadEnded(start, std::max(result, 0));
  return result;
}

int InodePlus::readll(void* buffer, uint64_t position, int len) {
  Operation operation(this);
  if (operation.refused()) return -1;
  return operation.Finish(
      CopyFromCache(static_cast<uint8_t*>(buffer), position, len, /*triggerRA=*/false));
}

int InodePlus::pread(void* buffer, uint64_t position, int len) {
  Operation operation(this);
  if (operation.refused()) return -1;
  TRACE(LibHdfsApiSupport, Debug, " -- Enter libhdfs read -- File %s, startOff: %llu, length: %lld",
        inode_->name(), position, len);
  const int result = CopyFromServers(static_cast<uint8_t*>(buffer), position, len);
  TRACE(LibHdfsApiSupport, Debug,
        " -- Exit libhdfs read -- File %s, startOff: %llu, length: %llu, bytesRead: %d",
        inode_->name(), position, len, result);
  return operation.Finish(result);
}

int InodePlus::CopyFromCache(uint8_t* buffer, uint64_t position, int len, bool triggerRA) {
  int done = 0;
  while (done < len) {
    const uint64_t here = position + done;
    Page* page = refillPage(here, position + len - 1, triggerRA);
    if (page == nullptr) {
      TRACE(LibHdfsApiSupport, Debug, "Could not fetch page %llu of file %s", here / BlockSize,
            inode_->name());
      const int rest = CopyFromServers(buffer + done, here, len - done);
      return rest < 0 ? rest : done + rest;
    }

    const int err = page->error();
    const iovec bytes = BytesAt(*page, here, len - done);
    memcpy(buffer + done, bytes.iov_base, bytes.iov_len);
    CountRead(bytes.iov_len, page->readLocally() ? bytes.iov_len : 0);
    pageCache_->dropPage(page);
    if (err != 0) {
      TRACE(LibHdfsApiSupport, Err, "Read on file %s for page %llu failed with error %lld",
            inode_->name(), here / BlockSize, err);
      return -err;
    }
    done += static_cast<int>(bytes.iov_len);
    if (IsLastPart(bytes, here)) break;
  }
  return done;
}

int InodePlus::CopyFromServers(uint8_t* buffer, uint64_t position, int len) {
  SecondaryFid sfid;
  int done = 0;
  while (done < len) {
    const uint64_t start = position + done;
    const uint32_t length = std::min<uint32_t>(len - done, kReadSliceSize);
    std::array<iovec, kReadSliceSize / BlockSize + 1> iov;
    inode_->FlushBuffers(start + length);  // A write error is the writer's to hear.

    ReadOutcome outcome;
    const int bytesRead = client_->ReadRPC({.inode = inode_.get(),
                                            .startOff = start,
                                            .reqLength = length,
                                            .intendReadTillOffset = position + len,
                                            .iov = fillIov(iov, buffer + done, start, length),
                                            .sfid = &sfid},
                                           &outcome);
    if (bytesRead < 0) {
      TRACE(LibHdfsApiSupport, Err,
            "Read failed for file %s, error: %s(%lld), startOff: %llu, length: %lld",
            inode_->name(), STRERROR(bytesRead), -bytesRead, start, length);
      return bytesRead;
    }
    TRACE(LibHdfsApiSupport, Debug, "libhdfs read: File %s, bytesRead: %d", inode_->name(),
          bytesRead);
    CountRead(bytesRead, outcome.localBytesRead);
    done += bytesRead;
    if (outcome.eof) break;
  }
  return done;
}

// ---- As lent pages ----

int InodePlus::readv(uint64_t position, int len, iovec* iov, int* count, Page** pages) {
  *count = 0;
  Operation operation(this);
  if (operation.refused()) return -1;
  MutexLock lock(streamMtx_);
  Loan loan{iov, pages};
  const int result = LendFromCache(position, len, /*triggerRA=*/true, &loan);
  *count = CloseLoan(result, loan);
  return operation.Finish(result);
}

int InodePlus::readvll(uint64_t position, int len, iovec* iov, int* count, Page** pages) {
  TRACE(FuseAPI, Info,
        " -- Enter fuse readvll -- File %llu.%llu.%llu , startOff: %llu, length %llu",
        FID_ARGS(primaryFid_), position, len);
  *count = 0;
  Operation operation(this);
  if (operation.refused()) return -1;
  Loan loan{iov, pages};
  const int result = LendFromCache(position, len, /*triggerRA=*/false, &loan);
  *count = CloseLoan(result, loan);
  TRACE(FuseAPI, Info,
        " -- Exit fuse readvll -- File %llu.%llu.%llu, startOff: %llu, length %llubytesRead: %ld "
        "error: %d",
        FID_ARGS(primaryFid_), position, len, std::max(result, -1), std::max(-result, 0));
  return operation.Finish(result);
}

int InodePlus::preadvll(uint64_t position, int len, iovec* iov, int* count, Page** pages) {
  TRACE(FuseAPI, Info,
        " -- Enter fuse preadvll -- File %llu.%llu.%llu, startOff: %llu, length %llu",
        FID_ARGS(primaryFid_), position, len);
  *count = 0;
  Operation operation(this);
  if (operation.refused()) return -1;
  Loan loan{iov, pages};
  const int result = LendFromServers(position, len, &loan);
  *count = CloseLoan(result, loan);
  TRACE(FuseAPI, Info,
        " -- Exit fuse preadvll -- File %llu.%llu.%llu startOff: %llu, length %llu bytesRead: %ld "
        "error: %d",
        FID_ARGS(primaryFid_), position, len, std::max(result, -1), std::max(-result, 0));
  return operation.Finish(result);
}

// The number of pages that stay lent, which the stream notes down with the list they went into.
int InodePlus::CloseLoan(int result, const Loan& loan) {
  const std::span<Page* const> pages(loan.pages, loan.count);
  if (result > 0 && loan.count > 0) {
    MutexLock lock(loansMtx_);
    if (numLoans_ == loans_.size()) loans_.emplace_back();
    LentPages& lent = loans_[numLoans_++];
    lent.list = loan.pages;
    lent.pages.assign(pages.begin(), pages.end());
    return loan.count;
  }
  dropPages(pages);
  std::fill_n(loan.pages, loan.count, nullptr);
  return 0;
}

// A loan is known by its list, as a handle by its address: a copy of the list, which may be kept
// past the loan, could otherwise give back the same pages lent again since.
int InodePlus::releasePages(Page** pages, int count) {
  if (count <= 0) return count == 0 ? 0 : EINVAL;
  MutexLock lock(loansMtx_);
  const auto out = loans_.begin() + static_cast<ptrdiff_t>(numLoans_);
  const auto found = std::find_if(loans_.begin(), out, [&](const LentPages& loan) {
    return loan.list == pages && std::cmp_equal(loan.pages.size(), count) &&
           std::equal(loan.pages.begin(), loan.pages.end(), pages);
  });
  if (found == out) return EINVAL;
  dropPages(found->pages);
  std::fill_n(pages, count, nullptr);
  std::swap(*found, loans_[--numLoans_]);
  return 0;
}

// A page knows whether it is the cache's or a direct read's own.
void InodePlus::dropPages(std::span<Page* const> pages) {
  for (Page* page : pages) {
    if (page != nullptr && page->inCache()) {
      pageCache_->dropPage(page);
    } else {
      delete page;
    }
  }
}

// At the close: the pages of the cache go with it, and a direct read's with their loan.
void InodePlus::DropLoans() {
  MutexLock lock(loansMtx_);
  if (numLoans_ == 0) return;
  TRACE(FuseAPI, Err, "File %llu.%llu.%llu closed with %zu reads whose pages were not given back",
        FID_ARGS(primaryFid_), numLoans_);
  for (; numLoans_ > 0; --numLoans_) dropPages(loans_[numLoans_ - 1].pages);
}

int InodePlus::LendFromCache(uint64_t position, int len, bool triggerRA, Loan* loan) {
  int done = 0;
  while (done < len) {
    const uint64_t here = position + done;
    Page* page = refillPage(here, position + len - 1, triggerRA);
    TRACE(FuseAPI, Debug, "Read on file %llu.%llu.%llu for page %llu", FID_ARGS(primaryFid_),
          here / BlockSize);
    if (page == nullptr) {
      TRACE(FuseAPI, Debug, "Could not fetch page %llu of file %llu.%llu.%llu", here / BlockSize,
            FID_ARGS(primaryFid_));
      const int rest = LendFromServers(here, len - done, loan);
      return rest < 0 ? rest : done + rest;
    }

    if (const int err = page->error()) {
      TRACE(FuseAPI, Err, "Read on file %llu.%llu.%llu for page %llu failed with error %lld",
            FID_ARGS(primaryFid_), here / BlockSize, err);
      pageCache_->dropPage(page);
      return -err;
    }
    const iovec bytes = BytesAt(*page, here, len - done);
    CountRead(bytes.iov_len, page->readLocally() ? bytes.iov_len : 0);
    bytes.iov_len > 0 ? loan->Add(page, bytes) : pageCache_->dropPage(page);
    done += static_cast<int>(bytes.iov_len);
    if (IsLastPart(bytes, here)) break;
  }
  return done;
}

// Adds pages of the read's own to the loan. Those beyond the file's end have empty vectors.
int InodePlus::LendFromServers(uint64_t position, int len, Loan* loan) {
  if (len <= 0) return 0;
  inode_->FlushBuffers(position + len);  // A write error is the writer's to hear.

  const std::span<iovec> iov(loan->iov + loan->count, calculateNumIovs(position, len));
  for (int done = 0; done < len;) {
    std::unique_ptr<Page> page(new (std::nothrow) Page(*inode_));
    if (page == nullptr || page->base() == nullptr) {
      TRACE(FuseAPI, Debug, "preadvll: Unable to allocate page for %u.%u.%u, off %lu, length %u",
            FID_ARGS(primaryFid_), position, len);
      return -ENOMEM;
    }
    const iovec room{page->base(), LengthWithin(BlockSize, position + done, len - done)};
    loan->Add(page.release(), room);
    done += static_cast<int>(room.iov_len);
  }

  ReadOutcome outcome;
  const int bytesRead = client_->ReadRPC({.inode = inode_.get(),
                                          .startOff = position,
                                          .reqLength = static_cast<uint32_t>(len),
                                          .intendReadTillOffset = position + len,
                                          .iov = iov},
                                         &outcome);
  if (bytesRead < 0) {
    TRACE(FuseAPI, Err, "Read failed for file %llu.%llu.%llu, startOff %llu length %d, error %d",
          FID_ARGS(primaryFid_), position, len, -bytesRead);
    return bytesRead;
  }
  size_t left = bytesRead;
  for (iovec& vector : iov) {
    vector.iov_len = std::min(vector.iov_len, left);
    left -= vector.iov_len;
  }
  CountRead(bytesRead, outcome.localBytesRead);
  return bytesRead;
}

}  // namespace vesk::fs
