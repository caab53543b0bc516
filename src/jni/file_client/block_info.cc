// The native of DuveDadent that tells where the bytes of a file live.

#include <jni.h>

#include <vector>

#include "base/errors.h"
#include "base/scope_exit.h"
#include "client/inode.h"
#include "client/tulm_client.h"
#include "data/located_pieces.h"
#include "jni/common/block_location.h"
#include "jni/common/classes.h"
#include "jni/common/client_call.h"
#include "jni/support/guarded.h"
#include "jni/support/strings.h"
#include "namespace/failure_level.h"
#include "trace/trace.h"

namespace vesk::fs::jni {
namespace {

struct BlockQuery {
  std::string_view path;
  uint64_t start;
  uint64_t len;
  bool usePrimaryFid;
  bool needDiskBlocks;
};

struct Location {
  int Find(Inode& inode, uint64_t offset) {
    return inode.client()->GetFidMap(inode, offset, &hosts, &master, &fid);
  }

  std::vector<HostPort> hosts;
  HostPort master;
  Fid fid;
};

// Describes the pieces of one open file.
class BlockListing {
 public:
  BlockListing(JNIEnv* env, const BlockQuery& query, Inode& inode)
      : env_(env), query_(query), inode_(inode) {}

  // After a failure `*blocks` may hold the pieces that came before it.
  int Fill(LocalRef<jobjectArray>* blocks) {
    const auto pieces =
        CutIntoLocatedPieces(inode_, query_.start, query_.len, query_.usePrimaryFid);
    if (pieces.empty()) return 0;
    if (int err = primary_.Find(inode_, 0)) {
      TRACE(JniCommon, Err, "getBlockInfo failed for file %s, could not get primary's fidmap",
            query_.path);
      return err;
    }
    TRACE(JniCommon, Debug, "getBlockInfo: %s, numChunks %llu, fsize %llu", query_.path,
          pieces.size(), inode_.fileSize());

    *blocks = veskblockLocationClass.NewArray(env_, pieces.size());
    if (!*blocks) {
      TRACE(JniCommon, Err,
            "getBlockInfo failed for file %s, numBlocks %llu, filesize %llucould not create "
            "JNIBlockLocation object array",
            query_.path, pieces.size(), inode_.fileSize());
      return 0;
    }
    for (jsize index = 0; const LocatedPiece& piece : pieces) {
      Location location;
      if (int err = Locate(index, piece, &location)) return err;
      const LocalRef<> block = Describe(index, piece, location);
      if (!block) break;
      env_->SetObjectArrayElement(blocks->get(), index++, block.get());
    }
    return 0;
  }

 private:
  int Locate(jsize index, const LocatedPiece& piece, Location* location) {
    TRACE(JniCommon, Debug,
          "getBlockInfo: File %s, chunk %lld offset %llu, reqOff %llu, fidlen %llu, toWrite %llu, "
          "chunkSize %llu, chunkRemaining %llu",
          query_.path, index, piece.curOffset, piece.reqOffset,
          query_.len - (piece.curOffset - query_.start), piece.length, inode_.chunkSize(),
          piece.chunkRemaining);
    const int err = location->Find(inode_, piece.reqOffset);
    if (err != 0) {
      TRACE(JniCommon, Err, "getBlockInfo failed for file %s, could not get fidmap", query_.path);
    }
    return err;
  }

  LocalRef<> Describe(jsize index, const LocatedPiece& piece, const Location& location) {
    const bool located = !location.hosts.empty() && location.fid.cid != 0;
    if (located) {
      TRACE(JniCommon, Debug, "getBlockInfo: File %s, Location %s:%lld for chunk %lld, offset %llu",
            query_.path, location.hosts[0].hostname, location.hosts[0].port, index,
            piece.curOffset);
    } else {
      TRACE(JniCommon, Debug,
            "getBlockInfo: File %s, NO LOCATION for chunk %lld, offset %llu, setting to pfid's",
            query_.path, index, piece.curOffset);
    }
    const Location& servers = located ? location : primary_;
    const uint64_t nDiskBlocks =
        located && query_.needDiskBlocks ? DiskBlocksOf(piece, location.fid) : 0;
    return createJNIBlockLocation(env_, servers.hosts, servers.master, piece.curOffset,
                                  piece.length, location.fid, nDiskBlocks);
  }

  // A failure does not spoil the listing.
  uint64_t DiskBlocksOf(const LocatedPiece& piece, const Fid& fid) {
    if (piece.reqOffset < PrimaryFileSizeMax) return inode_.fattr().nblocks;
    TulmClntFileAttr fattr;
    if (int err = inode_.client()->GetAttr(fid, &fattr)) {
      TRACE(JniCommon, Err,
            "getBlockInfo: failed for file %s, Error %s( %lld), Could not get attributes for fid "
            "at offset%llu",
            query_.path, STRERROR(err), err, piece.curOffset);
      return 0;
    }
    return fattr.nblocks;
  }

  JNIEnv* const env_;
  const BlockQuery& query_;
  Inode& inode_;
  Location primary_;
};

int GetBlockInfo(ClientCall& call, const BlockQuery& query, LocalRef<jobjectArray>* blocks) {
  InodeRef inode;
  if (int err =
          call.client()->Open(query.path, &inode, /*failIfNotRegular=*/false, call.trailpath())) {
    TRACE_AT(Module::JniCommon, LevelOfFailure(err), "getBlockInfo failed, Could not open file %s",
             query.path);
    return err;
  }
  ScopeExit close([&] { call.client()->Close(std::move(inode)); });
  return BlockListing(call.env(), query, *inode).Fill(blocks);
}

}  // namespace

extern "C" JNIEXPORT jobjectArray JNICALL Java_com_vesk_fs_jni_DuveDadent_getBlockInfo(
    JNIEnv* env, jobject, jlong clntPtr, jstring jpath, jlong start, jlong len,
    jboolean usePrimaryFid, jboolean needDiskBlocks, jobject errorValue) {
  return Guarded(env, [&]() -> jobjectArray {
    ClientCall call(env, clntPtr, errorValue, "getBlockInfo");
    const JavaString path(env, jpath);
    if (!call.Given(path, "getBlockInfo failed, could not get name for path")) return nullptr;
    TRACE(JniCommon, Debug, "-- Enter JNI getBlockInfo --  %s, start %lld, len %lld, usePri %lld",
          path.str(), start, len, usePrimaryFid);
    const BlockQuery query = {path, static_cast<uint64_t>(start), static_cast<uint64_t>(len),
                              usePrimaryFid != JNI_FALSE, needDiskBlocks != JNI_FALSE};
    LocalRef<jobjectArray> blocks;
    int err = call.refused();
    if (err == 0)
      err = RefuseEmpty(path, "getBlockInfo failed, invalid path, path name length of 0");
    if (err == 0) err = GetBlockInfo(call, query, &blocks);
    TRACE(JniCommon, Debug, "-- Exit getBlockInfo --  %s, start %lld, len %lld, usePri %lld",
          path.str(), start, len, usePrimaryFid);
    call.Report(err);
    return blocks.release();
  });
}

}  // namespace vesk::fs::jni
