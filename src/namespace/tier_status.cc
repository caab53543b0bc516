// The tiering command, which talks to its user on the process's standard streams.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/errors.h"
#include "base/text.h"
#include "client/inode.h"
#include "client/tulm_client.h"
#include "namespace/replies.h"
#include "radi_tiering.pb.h"

namespace vesk::fs {
namespace {

using radi::FileTierOpStatus;

// Null when there is no verdict.
const char* VerdictText(FileTierOpStatus status) {
  // CANNOT_DETERMINE falls to the default, so TierStatus prints nothing for it and TierOp reports
  // the reason on stderr instead.
  switch (status) {
    case radi::HAS_LOCAL_DATA:
      return "File has local data.";
    case radi::NO_LOCAL_DATA:
      return "File does not have local data.";
    case radi::INVALID_FILE:
      return "Tiered status can be determined only for regular files.";
    case radi::FILE_NOT_TIERED:
      return "File is not on a tiered volume.";
    case radi::FILE_EMPTY:
      return "File empty.";
    default:
      return nullptr;
  }
}

// Asks about a file piece by piece: its first 64 KiB, and then each chunk.
struct TierInquiry {
  FileTierOpStatus Run() {
    // The type is tested before the size, so something that is not a regular file gets
    // INVALID_FILE even when its size is 0.
    if (!fattr.isRegular()) return radi::INVALID_FILE;
    if (fattr.fileSize == 0) return radi::FILE_EMPTY;
    if (verbose) std::puts("\tFID\tHas Local Data");

    // Stands if no piece has local data, including pieces that have no container at all.
    FileTierOpStatus verdict = radi::NO_LOCAL_DATA;
    uint64_t offset = 0;
    for (uint64_t piece = 0; offset < fattr.fileSize; ++piece) {
      const uint64_t room = RoomInPiece(offset);
      const uint64_t remaining = fattr.fileSize - offset;
      const uint64_t length = std::min(room, remaining);
      TRACE(Client, Debug,
            "TierStatus: File %s, chunk %lld offset %llu, reqOff %llu, fidlen %llu, toWrite %llu, "
            "chunkSize %llu, chunkRemaining %llu",
            name, piece, offset, offset, length, remaining, fattr.chunkSize, room);

      const FileTierOpStatus status = StatusOfPiece(offset);
      if (status != radi::NO_LOCAL_DATA) {
        // Without verbose the first piece with local data settles the answer. With it the walk
        // goes on, so that later pieces get their rows too, and the verdict is kept. A failure or
        // FILE_NOT_TIERED ends the walk either way and replaces a verdict found earlier.
        if (status != radi::HAS_LOCAL_DATA || !verbose) return status;
        verdict = status;
      }
      // Both room and remaining are at least 1 here, so each round advances and the loop ends.
      offset += length;
    }
    return verdict;
  }

  // Bytes from the offset to the end of its piece. With 256 KiB chunks, a 600 KiB file is asked
  // about at 0, 64, 256 and 512 KiB: the second piece has only 192 KiB, because it ends at the
  // chunk boundary.
  uint64_t RoomInPiece(uint64_t offset) const {
    // Without a chunk size the rest of the file is one piece; this also keeps the modulo below
    // from dividing by zero.
    if (fattr.chunkSize == 0) return fattr.fileSize - offset;
    if (offset < PrimaryFileSizeMax) return PrimaryFileSizeMax - offset;
    return fattr.chunkSize - offset % fattr.chunkSize;
  }

  FileTierOpStatus StatusOfPiece(uint64_t offset) {
    Fid fid;
    // The sign is dropped, so that err holds a positive number for STRERROR in TierOp.
    err = std::abs(inode.client()->GetFidMap(inode, offset, nullptr, nullptr, &fid));
    if (err != 0) {
      TRACE(Client, Err, "TierStatus failed for file %s, could not get fidmap", name);
      return radi::CANNOT_DETERMINE;
    }
    // No container stands behind this offset, so no server is asked about blocks and verbose
    // prints no row.
    if (fid.cid == 0) {
      TRACE(Client, Debug, "TierStatus: skipping FID for offset %d, fid : %llu.%llu.%llu", offset,
            FID_ARGS(fid));
      return radi::NO_LOCAL_DATA;
    }

    bool offloaded = false;
    bool hasVcd = false;
    err = inode.client()->completelyOffloaded(fid, &offloaded, &hasVcd);
    if (err != 0) return radi::CANNOT_DETERMINE;
    // Tested before the row is printed and before offloaded is used, since that answer counts only
    // for a tiered file.
    if (!hasVcd) return radi::FILE_NOT_TIERED;
    if (verbose) std::printf("%d.%d.%d\t\t%s\n", FID_ARGS(fid), offloaded ? "No" : "Yes");
    return offloaded ? radi::NO_LOCAL_DATA : radi::HAS_LOCAL_DATA;
  }

  Inode& inode;
  const std::string_view name;
  const bool verbose;
  int& err;  // The reason for CANNOT_DETERMINE.
  // A copy taken at construction, so the size and chunk size stay fixed during the walk. It is
  // initialized from inode, which therefore has to be declared before it.
  const TulmClntFileAttr fattr = inode.fattr();
};

}  // namespace

int TulmClient::TierOp(std::string_view name, int op, bool verbose) {
  if (op == radi::FILE_OFFLOAD || op == radi::FILE_RECALL) {
    std::fprintf(stderr, "Got %s request for %s/%d\n",
                 op == radi::FILE_OFFLOAD ? "offload" : "recall", WithControlsEscaped(name).c_str(),
                 verbose);
  }
  if (op != radi::FILE_TIERSTATUS) return 0;

  int err = 0;
  // The result is a FileTierOpStatus and not an error number; err is nonzero only along with
  // CANNOT_DETERMINE.
  const int status = TierStatus(name, verbose, &err);
  if (status == radi::CANNOT_DETERMINE) {
    std::fprintf(stderr, "Unable to determine status. %s.\n", STRERROR(err));
  }
  return status;
}

int TulmClient::TierStatus(std::string_view name, bool verbose, int* err) {
  InodeRef inode;
  // Other file types may be opened, so that Run can answer INVALID_FILE for them. The same
  // variable then goes to TierInquiry by reference and ends up with the error of the step that
  // failed.
  int reason = Open(name, &inode, /*failIfNotRegular=*/false);
  FileTierOpStatus status = radi::CANNOT_DETERMINE;
  if (reason == 0) {
    status = TierInquiry{*inode, name, verbose, reason}.Run();
  } else {
    TRACE_AT(Module::Client, LevelOfFailure(reason), "TierStatus failed, Could not open file %s",
             name);
  }

  if (const char* text = VerdictText(status)) std::puts(text);
  std::fflush(stdout);  // A Java host does not flush the C streams.
  if (err != nullptr) *err = reason;
  return status;
}

}  // namespace vesk::fs
