/*
 * Implements the printers that append to a ByteWriter, and the way DocByteWriter passes its staged
 * bytes on.
 */
#include "rowformat/byte_streams.h"

#include <utility>

#include "base/check.h"

namespace vesk::fs {

void CopyEncBytes(void* writer, const char* bytes, size_t len) {
  const MutableByteSpan room = static_cast<ByteWriter*>(writer)->Reserve(len);
  CopyBytes(StringRef(bytes, room.size()), room.data());
}

void AppendBytes(void* writer, const char* bytes, size_t len) {
  CopyEncBytes(writer, bytes, len);
  if (!static_cast<ByteWriter*>(writer)->ok()) VESK_FAIL("bw->i + len <= bw->len");
}

void DocByteWriter::Flush() {
  // Runs before Print, while Unprinted can still reach the staged bytes. The hook is cleared
  // before it is called, so it runs once.
  if (hook_) [[unlikely]]
    std::exchange(hook_, nullptr)(hookCtx_);
  Print({staged_, end_});
  end_ = staged_;
}

void DocByteWriter::Print(StringRef bytes) {
  flushed_ += bytes.size();
  if (!bytes.empty() && flushed_ <= limit_) printerCB_(arg_, bytes.data(), bytes.size());
}

}  // namespace vesk::fs
