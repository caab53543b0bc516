// The fid family: extended attributes.

#include <cstdlib>
#include <cstring>
#include <string>

#include "api/fuse/call.h"
#include "api/fuse/conversions.h"
#include "base/errors.h"
#include "client/tulm_client.h"
#include "fileserver.pb.h"

namespace vesk::fs {
namespace {

// The servers say ENOENT for some attributes that are missing.
int AsXAttrError(int err) { return err == ENOENT ? ENODATA : err; }

// The full length is reported whether or not the value is handed over, so a caller must compare
// `*valLen` with `size` before it touches `*val`. A 5-byte value asked for with size 3, or with
// size 0, gives 0, a length of 5 and no buffer.
int GetValue(TulmClient& client, const Fid& fid, const char* name, size_t size, char** val,
             int* valLen) {
  GetXAttrResponse response;
  if (int err = client.GetXAttr(fid, name, &response)) return err;
  const std::string& value = response.value();
  *valLen = static_cast<int>(value.size());
  if (size == 0 || size < value.size()) return 0;

  *val = static_cast<char*>(malloc(value.size()));
  // malloc(0) may return null, which is no failure for an empty value. A buffer that is returned
  // belongs to the caller, who has to free it, and it has no terminating NUL.
  if (*val == nullptr) return value.empty() ? 0 : ENOMEM;
  value.copy(*val, value.size());
  return 0;
}

// Lengths are added to `*valLen`, so it must be 0 on entry, as getxattr_ll makes it.
int ListNames(TulmClient& client, const Fid& fid, size_t size, char** val, int* valLen) {
  ListXAttrResponse response;
  const int err = client.ListXAttr(fid, &response);
  // ENOENT here means that there are no names, and the listing succeeds with length 0.
  if (err != 0 && err != ENOENT) return err;
  if (size != 0 && (*val = static_cast<char*>(calloc(size, 1))) == nullptr) return ENOMEM;

  size_t used = 0;
  for (const std::string& name : response.names()) {
    const size_t length = name.size() + 1;
    *valLen += static_cast<int>(length);
    // A name that does not fit is still counted, and a shorter one after it may be copied. With
    // size 8, "user.a" takes 7 bytes and "user.bc" needs 8, so the buffer holds the first and the
    // length is 15. With size 0 nothing fits, so `*val` is not dereferenced. `used` never passes
    // `size`, so the subtraction cannot wrap.
    if (length > size - used) continue;
    memcpy(*val + used, name.c_str(), length);
    used += length;
  }
  return 0;
}

// The error is handed back unchanged, so a call can be wrapped in this and returned.
int TraceFailure(const char* operation, const fuse_fid& fid, int err) {
  if (err != 0) {
    TRACE(LibHdfsApiSupport, Err, "%s failed: rpc error %s(%lld) for file %llu.%llu.%llu",
          operation, STRERROR(err), err, FID_ARGS(fid));
  }
  return err;
}

}  // namespace

extern "C" {

int getxattr_ll(hdfsFS fs, fuse_fid* fid, const char* name, char** val, int* valLen, size_t size,
                bool listxattr) {
  constexpr char kComplaint[] = "getxattr/listxattr failed for NULL fid/name";
  return FidCall(__func__, fs)
      .On(fid, kComplaint)
      .Needs(name || listxattr, kComplaint)
      .Needs(valLen && (val || size == 0))
      .Code([&](TulmClient& client) {
        *valLen = 0;
        const int err =
            AsXAttrError(listxattr ? ListNames(client, ToFid(*fid), size, val, valLen)
                                   : GetValue(client, ToFid(*fid), name, size, val, valLen));
        if (err != 0) {
          // A missing attribute is an ordinary answer to a query, so it is traced at a lower level
          // than other errors.
          TRACE_AT(Module::LibHdfsApiSupport, err == ENODATA ? TraceLevel::Debug : TraceLevel::Err,
                   "rpc error %s(%lld) for file %llu.%llu.%llu", STRERROR(err), err,
                   FID_ARGS(*fid));
        }
        return err;
      });
}

int setxattr_ll(hdfsFS fs, fuse_fid* fid, const char* name, const char* value, size_t size) {
  constexpr char kComplaint[] = "setxattr failed for NULL fid/name/value";
  return FidCall(__func__, fs)
      .On(fid, kComplaint)
      .Needs(name && value, kComplaint)
      .Code([&](TulmClient& client) {
        // The value goes with its length, so it may contain NUL bytes.
        return TraceFailure("setxattr", *fid, client.SetXAttr(ToFid(*fid), name, {value, size}));
      });
}

int removexattr_ll(hdfsFS fs, fuse_fid* fid, const char* name) {
  constexpr char kComplaint[] = "removexattr failed for NULL fid/name";
  return FidCall(__func__, fs)
      .On(fid, kComplaint)
      .Needs(name, kComplaint)
      .Code([&](TulmClient& client) {
        // The translation comes before the trace, so the log shows the same error that the caller
        // gets.
        const int err = AsXAttrError(client.RemoveXAttr(ToFid(*fid), name));
        return TraceFailure("removexattr", *fid, err);
      });
}

}  // extern "C"

}  // namespace vesk::fs
