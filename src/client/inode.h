#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/handle_registry.h"
#include "base/intrusive_list.h"
#include "base/mutex.h"
#include "base/string_ref.h"
#include "client/fid.h"
#include "client/file_attr.h"
#include "client/file_locks.h"
#include "client/layer_state.h"

namespace vesk::fs {

class Inode;
class InodeTab;
class TableAttr;
class TulmClient;

// Of the table layer.
class ApiCommonPut;
class Arena;
class FilterMsg;
class JsonRecord;
class RowConstraint;
class DbClntPutBuffer;
class SchemaFamily;
class TabletEntry;
struct DbClntPutBufferWaiter;
struct FlushWaitLock;
struct IdToJsonPath;
struct JsonPathToId;
struct SortedFamilyIds;

// Receives `n` record statuses of a document put: errs[k] is the status of the record at idxs[k] of
// the caller's array. Both arrays come from the caller's arena. Every record is reported exactly
// once; after the call that reports the last one nothing of the put touches the arena again, so
// that call may free it.
using cbJsonFunc = void (*)(void* ctx, int* errs, int* idxs, int n);

// When the request went out that has brought attributes. A write may have overtaken the reply.
using AskedAt = MonotonicClock::time_point;
// For attributes that no write of this client can have overtaken.
inline constexpr AskedAt kUpToDate = AskedAt::max();

// One reference to an inode: it keeps the object open. Dropping the last one closes it, which
// removes a file that is marked for delete from its server.
//
// Copying and dropping take `itabMtx_`, so neither may happen under an inode's other locks.
class InodeRef {
 public:
  InodeRef() = default;
  // One more reference to an inode that somebody holds open.
  explicit InodeRef(Inode& inode);
  InodeRef(const InodeRef& other);
  InodeRef(InodeRef&& other) noexcept : inode_(other.Detach()) {}
  InodeRef& operator=(InodeRef other) noexcept {
    std::swap(inode_, other.inode_);
    return *this;
  }
  ~InodeRef() { reset(); }

  // For references that cross a C or Java interface as handles: Detach gives the reference away,
  // and Adopt takes it back.
  [[nodiscard]] Inode* Detach() { return std::exchange(inode_, nullptr); }
  static InodeRef Adopt(Inode* inode) {
    InodeRef ref;
    ref.inode_ = inode;
    return ref;
  }

  void reset();
  // Drops the reference only if that closes nothing, and so may be called under the locks of the
  // write buffers. Whoever waits there for the holder then knows that its own is the last one.
  void ResetUnlessLast();

  Inode* get() const { return inode_; }
  Inode* operator->() const { return inode_; }
  Inode& operator*() const { return *inode_; }
  explicit operator bool() const { return inode_ != nullptr; }

 private:
  Inode* inode_ = nullptr;
};

// An inode's write buffers, as far as the core has to know them. The data path implements this.
//
// It is destroyed under `itabMtx_`, some time after the inode's last reference has gone.
class InodeWrites {
 public:
  // Sends the buffers that hold data up to `flushToPos` (0: all of them) and returns the sticky
  // write error. The caller holds a reference and no lock.
  virtual int FlushBuffers(uint64_t flushToPos, bool wait) = 0;

  // Whether any written byte has yet to reach the server. Takes no lock: it is asked under
  // `sizeLock_`. A write makes this true before it raises the size.
  virtual bool HasPendingBuffers() const = 0;

 protected:
  ~InodeWrites() = default;
};

// An inode's table state, as far as the core has to know it. The table layer implements this.
//
// It is destroyed under `itabMtx_` when the inode is rebuilt, and its destruction is a reset.
class InodeTable {
 public:
  // Drops the cached tablets and schema. Runs under `itabMtx_`, when the inode is forgotten, and
  // takes the table's lock: holders of a forcibly forgotten table see an empty cache.
  virtual void ResetTable() = 0;

  // Sends the table's put buffers and waits for them, for a close. Returns the error of a failed
  // background flush that nobody has been told of, and forgets it. The caller holds a reference
  // and no lock.
  virtual int FlushPuts(TulmClient& client) = 0;

 protected:
  ~InodeTable() = default;
};

// A file, directory or table that its client has open or has lately seen. The client's InodeTab
// owns it; everybody else holds an InodeRef. It is made in handle memory, since Java holds open
// files as handles.
//
// Thread-safe. `sizeLock_` guards the attributes and is the innermost of the client's locks.
class Inode : public ListNode<>, public HandleMemory {
 public:
  // The attributes that reads and writes go by, cheap to copy.
  struct DataAttrs {
    uint64_t fileSize;
    uint64_t chunkSize;
    int32_t mode;
    uint8_t compressorType;
    bool canCompress;
    bool wireSecurityEnabled;
  };

  Inode(InodeTab* table, const Fid& fid);
  Inode(const Inode&) = delete;
  Inode& operator=(const Inode&) = delete;

  const Fid& primaryFid() const { return primaryFid_; }
  TulmClient* client() const;

  // False once the file has been removed or replaced.
  bool valid() const { return valid_; }

  // Of several library instances that have the file open, only the primary one removes it.
  bool primary() const { return primary_; }
  void setPrimary(bool primary) { primary_ = primary; }

  // ---- Cached attributes (inode.cc) ----

  TulmClntFileAttr fattr() const EXCLUDES(sizeLock_);
  // False for an inode opened by its fid alone, which no attributes have reached yet.
  bool hasAttrs() const EXCLUDES(sizeLock_);
  DataAttrs dataAttrs() const EXCLUDES(sizeLock_);
  uint64_t fileSize() const { return dataAttrs().fileSize; }
  uint64_t chunkSize() const { return dataAttrs().chunkSize; }

  // What traces call the file: a name, a path or the text of a fid, cut to 254 characters.
  std::string name() const EXCLUDES(sizeLock_);
  void setName(std::string_view name) EXCLUDES(sizeLock_);

  // Replace all attributes, or those that the message carries. `touch` makes them count as fresh.
  // The size does not shrink if the server may have answered without having seen all writes.
  void SetAttrs(const TulmClntFileAttr& attr, bool touch, AskedAt askedAt = kUpToDate)
      EXCLUDES(sizeLock_);
  void SetAttrsFromMsg(const AttrMsg& attr, bool touch, AskedAt askedAt = kUpToDate)
      EXCLUDES(sizeLock_);

  // Takes the attributes of a write reply, which may describe a chunk and may have been overtaken:
  // neither the type nor the size, and no earlier mtime.
  void UpdateAttrsExceptFiletypeSize(const AttrMsg& attr) EXCLUDES(sizeLock_);

  // These two only ever raise the cached value.
  void UpdateFattrMTime(const AttrMsg& attr) EXCLUDES(sizeLock_);
  void set_filesize(uint64_t size) EXCLUDES(sizeLock_);

  // The number of chunks that the range touches within the file; 0 when it starts past the end.
  // With `usePrimaryFid` the first 64 KiB count as a piece of their own.
  uint64_t NumChunks(uint64_t start, uint64_t len, bool usePrimaryFid) const;

  // ---- Trust in cached data (inode.cc) ----

  // A reader notes the version before it fetches a page, and asks isRangeOverwritten later.
  uint64_t version() const EXCLUDES(sizeLock_);
  bool isRangeOverwritten(uint64_t endPos, uint64_t versionRead) const EXCLUDES(sizeLock_);

  // Data from `offset` on that was read before this call is no longer to be trusted.
  void IncrementVersion(uint64_t offset) EXCLUDES(sizeLock_);

  // ---- Write buffers ----

  // The data path's state, made by the first write. `State` derives from InodeWrites.
  template <typename State>
  State& writes() {
    return writes_.GetOrCreate<State>(*this);
  }
  // Null for a file that has not been written through this inode.
  template <typename State>
  State* writesIfAny() const {
    return static_cast<State*>(writes_.get());
  }

  // As in InodeWrites; 0 and false for a file that has not been written.
  int FlushBuffers(uint64_t flushToPos = 0, bool wait = true);
  bool HasPendingBuffers() const;
  // For the data path to call just before a buffer stops counting as pending.
  void NoteWriteDone() { lastWriteDone_ = MonotonicClock::now(); }

  // ---- Tables: attributes (inode_table_attr.cc) ----

  bool isEnabled() const { return enabled_; }
  void setEnabled(bool enabled) { enabled_ = enabled; }

  // Null until the table's attributes have been stored.
  std::shared_ptr<const TableAttr> tableAttr() const EXCLUDES(sizeLock_);
  void setTableAttr(const TableAttr& attr) EXCLUDES(sizeLock_);

  // The table's kind. Without stored attributes they are fetched first, once for each life of the
  // inode (TulmClient::setTableAttr); false when that fails.
  bool json();
  bool tovrin();
  bool clientCompression();

  // How those questions fetch: the table layer sets this at start-up. Without it they answer
  // false.
  using TableAttrFetch = bool (*)(TulmClient& client, Inode& inode);
  static void SetTableAttrFetch(TableAttrFetch fetch);

  // ---- Tables: state ----

  // The table layer's state, made on first use. `State` derives from InodeTable.
  template <typename State>
  State& table() {
    return tableState_.GetOrCreate<State>(*this);
  }
  // Null for an inode that has never served as a table.
  template <typename State>
  State* tableIfAny() const {
    return static_cast<State*>(tableState_.get());
  }
  // Empties the table state when there is any, whatever the cached file type says.
  void ResetTable();
  // InodeTable::FlushPuts; 0 for an inode that has never served as a table.
  int FlushTablePuts(TulmClient& client);

  // ---- Tables: tablet cache (table/tablet_cache.cc) ----
  //
  // These take the table's lock themselves; the caller holds none.

  // Copies the valid entry that covers `key` into `out`, looking the tablet up when none is
  // cached. `isIncrBL` also asks for the tablet's partition start keys.
  [[nodiscard]] int GetTabletEntry(TulmClient& client, StringRef key, TabletEntry* out,
                                   bool isIncrBL = false);
  // After a server has called the tablet stale or not the key's: the cached entry for `te`'s
  // range is not handed out again, if it still describes the same tablet.
  void InvalidateTabletEntry(const TabletEntry& te);
  // Takes a looked-up entry from TabletCache::Allocate and caches it in place of what it overlaps.
  void AddTabletEntry(TabletEntry* te);
  // Uncaches `te` and gives it back to the pool.
  void RemoveTabletEntry(TabletEntry* te);
  void ClearTabletCache();

  // A put buffer's background flush has failed. The next check returns the error once.
  void set_periodic_flush_failed(int err);
  // Lock-free: it is also asked under the flush-wait lock.
  int check_and_clear_periodic_flush();

  // ---- Tables: row puts (table/put_row.cc) ----
  //
  // A row handed to PutRow or PutRowMut and taken belongs to its put buffer from then on; a row
  // refused (E2BIG, EIO, ENOMEM or another error) stays the caller's. `pbufs` and `waiter` may be
  // null: a caller that wants to flush or wait for the buffers it filled gets each of them once,
  // with a reference and a waiter node. `flushLocked`: the caller holds the table's flush-wait
  // lock, and gets it back held, though it may have been dropped in between.

  // E2BIG for a row of kMaxPutRowSize or more; EIO once after a failed background flush.
  [[nodiscard]] int PutRow(TulmClient& client, ApiCommonPut* row, uint64_t rowSize,
                           bool flushLocked, DbClntPutBufferWaiter* waiter,
                           std::vector<DbClntPutBuffer*>* pbufs);
  // The rows of one mutation, all of key `rmKey`, into one buffer one after the other. ENOMEM
  // when no buffer can be had, whatever the cause. Takes the flush-wait lock itself.
  [[nodiscard]] int PutRowMut(TulmClient& client, StringRef rmKey,
                              std::deque<ApiCommonPut*> putList, std::deque<int> putSizeList,
                              DbClntPutBufferWaiter* waiter, std::vector<DbClntPutBuffer*>* pbufs,
                              int32_t totBytes);
  // The buffer that `rows` rows of `rowSize` bytes in all go to, locked, with the size already
  // counted in its size bucket and the table's unflushed bytes with what the rows cost beside
  // (kPutRowCost); or null with `*err` set.
  DbClntPutBuffer* GetPutBuffer(TulmClient& client, StringRef key, uint64_t rowSize, uint32_t rows,
                                bool flushLocked, DbClntPutBufferWaiter* waiter,
                                std::vector<DbClntPutBuffer*>* pbufs, int* err);
  // The usable existing buffer of the user for `key`, locked, or null. Under the flush-wait lock.
  DbClntPutBuffer* SearchPutBuffer(TulmClient& client, StringRef key, uint64_t rowSize,
                                   uint32_t threadUserId, bool* mustWait);
  // A new buffer over the key's range, in no map and not locked; or null with `*err` set. Without
  // the flush-wait lock.
  DbClntPutBuffer* CreatePutBuffer(TulmClient& client, StringRef key, int* err);
  // Flushes the largest buffer that may go when the table holds too many unflushed bytes. Under
  // the flush-wait lock.
  void CheckMemoryLimits(TulmClient& client, bool* mustWait);
  // While too many bytes are being flushed and flushes are in flight, waits for them to end.
  // Under the flush-wait lock, which the wait releases.
  void WaitForFlushedBytes(FlushWaitLock& fwl);
  // Enters a new buffer for `key` into the map, flushing the ranges in its way, then into its
  // feed's controller queue and the client's age list; the caller locks it afterwards, still
  // under `fwl`, the table's flush-wait lock, which the range flushes and waits let go between.
  void EnterNewPutBuffer(TulmClient& client, DbClntPutBuffer* pbuf, StringRef key,
                         FlushWaitLock& fwl) REQUIRES(fwl.m);
  // Registers a stream buffer with the controller of its feed, making one if need be.
  void RegisterWithFeedController(DbClntPutBuffer* pbuf, StringRef feed);

  // ---- Tables: put-buffer bookkeeping (table/put_buffer_map.cc) ----
  //
  // Under the table's flush-wait lock.

  // `rowSize` is about to join the buffer: it goes to the bucket of its size to be.
  void InsertPbufInSizeBucket(DbClntPutBuffer* pbuf, uint64_t rowSize);
  void RemovePbufFromSizeBucket(DbClntPutBuffer* pbuf);
  // Locked and out of its bucket; null when no buffer is in one.
  DbClntPutBuffer* GetLargestPutBuffer();
  // Adds `pbuf` to `pbufs` once, with a reference and, for a `waiter`, a waiter node.
  void InsertPbufIntoVec(std::vector<DbClntPutBuffer*>* pbufs, DbClntPutBuffer* pbuf,
                         DbClntPutBufferWaiter* waiter);
  // Waits for the waiter's buffers; takes the flush-wait lock itself. Null does nothing.
  void WaitBehind(DbClntPutBufferWaiter* waiter);

  // ---- Tables: put-buffer flushes (table/put_flush.cc, table/put_flush_requests.cc) ----

  // Marks the buffer for flush and queues it, or holds it back behind the older buffers in
  // flight that share its keys; under the flush-wait lock and the buffer's lock, which it asserts.
  // A stream buffer whose controller does not let it go yet is left as it was (1), unless
  // `waitForPermission`: then both locks are let go while it waits for its turn (ENOMSG).
  int FlushPutBuffer(TulmClient& client, DbClntPutBuffer* pbuf, bool* mustWait, bool periodicFlush,
                     bool waitForPermission);
  // For a stream buffer held for its turn, whose own lock the caller has let go: waits for it,
  // sending the older buffers of its feed that are still open as they reach the front. `fwl`,
  // the table's flush-wait lock, is let go while it waits and held again on return.
  void SendOlderBuffersOfFeed(TulmClient& client, DbClntPutBuffer* pbuf, FlushWaitLock& fwl)
      REQUIRES(fwl.m);
  // The same, taking both locks.
  int FlushPutBufferWithLocks(TulmClient& client, DbClntPutBuffer* pbuf, bool* mustWait,
                              bool periodicFlush);
  // Flushes the listed buffers (each with a reference and `waiter` on it), and with
  // `shouldBlock` waits for them and returns the first error among them. Empties the list.
  int FlushSpecificPutBuffers(TulmClient& client, std::vector<DbClntPutBuffer*>* pbufs,
                              DbClntPutBufferWaiter* waiter, bool shouldBlock);
  // Every buffer of the table, waiting for those open or in flight at the call, never for later
  // ones. Returns the recorded error of a failed background flush, and forgets it. Each of these
  // waits returns EDEADLK at once from a row callback of the table (RowCallbacksScope).
  int FlushPutBuffers(TulmClient& client);
  // The same, but the recorded error stays for the next put, flush or close; returns 0 unless
  // the flush itself fails. For flushes whose caller is not the one to be told (a scan's).
  int FlushPutBuffersKeepingError(TulmClient& client);
  // The buffers that hold rows of one stream id, waiting for them.
  int FlushPutBuffers(TulmClient& client, uint64_t streamId);
  // The buffers whose range holds `key`, waiting for every in-flight one. 0 (the errors reach the
  // rows and the recorded error) or EDEADLK.
  int FlushRange(TulmClient& client, StringRef key);
  // The table's end-of-flush bookkeeping, the flush's last step.
  void MarkPutBufferClean(DbClntPutBuffer* pbuf);

  // ---- Tables: schema cache (table/schema_cache.cc) ----

  // Loads the server's schema when it is newer than the cached one.
  [[nodiscard]] int UpdateSchema(TulmClient& client);
  uint32_t getNumCF() const;
  // 0 with a copy of the family, or ENOENT when the id is not cached. Never asks the server.
  int GetSchemaFamily(uint32_t id, SchemaFamily* family) const;
  // The cached family ids, in the order of the server's listing. Never asks the server.
  void GetSchemaFamilyIds(std::vector<uint32_t>* ids) const;
  // These refresh the schema once on a miss. A null `name` gives ENOENT and asks nothing.
  std::optional<std::string> GetFamilyName(TulmClient& client, uint32_t id);
  int GetFamilyId(TulmClient& client, const char* name, uint32_t* id);

  // The JSON table's maps as they are now; ENOENT (and null) for a table without them. A snapshot
  // outlives any refresh or reset; the Release forms only drop it, and return 0.
  int GetIdtoJsonPathMap(std::shared_ptr<const IdToJsonPath>* snapshot) const;
  int GetJsonPathToIdMap(std::shared_ptr<const JsonPathToId>* snapshot) const;
  int GetSortedCFIds(std::shared_ptr<const SortedFamilyIds>* snapshot) const;
  static int ReleaseIdtoJsonPathMap(std::shared_ptr<const IdToJsonPath>* snapshot);
  static int ReleaseJsonPathToIdMap(std::shared_ptr<const JsonPathToId>* snapshot);
  static int ReleaseSortedCFIds(std::shared_ptr<const SortedFamilyIds>* snapshot);

  // ---- Tables: JSON documents (table/json_operations.cc) ----
  //
  // On the caller's thread, blocking until done; everything handed out lives in `arena`. 22 for
  // bad arguments and on a table that does not hold documents.

  // The family of a field path: the one whose path is the longest whole-segment prefix of it, or
  // the default family. `cfField` is the path inside the family's document (in `arena` when it
  // differs from the input); `cfName` the family's path, or "default", in `arena`.
  int GetFamilyNameAndId(Arena* arena, TulmClient* tulmClnt, const char* inPath,
                         unsigned inPathSize, const char** cfField, unsigned* cfFieldSize,
                         const char** cfName, unsigned* cfNameSz, unsigned* cfId);
  // A read constraint of one version, projected to the fields (none: the whole row).
  int getJsonRowConstraint(RowConstraint* constraint, Arena* arena, TulmClient* tulmClnt,
                           StringRef* fields, unsigned nFields);
  // Hands the records to the put buffers and returns whether that went through; the records'
  // statuses reach `cb` (json_operations.h). The records' keys and the arena stay until `cb` has
  // reported every record.
  int jsonPut(Arena* arena, TulmClient* tulmClnt, JsonRecord** recs, unsigned numRecs,
              cbJsonFunc cb, void* ctx);
  // jsonRecOut must hold numIds nulls. Record i stays null, with status 0, when its row does not
  // exist. Returns the batch get's result; decoding failures are in the statuses.
  int jsonGet(Arena* arena, TulmClient* tulmClnt, StringRef* ids, unsigned numIds,
              StringRef* fields, unsigned nFields, int** errOutp, JsonRecord** jsonRecOut);
  int jsonGet(Arena* arena, TulmClient* tulmClnt, StringRef* ids, unsigned numIds, int** errOut,
              JsonRecord** jsonRecOut);
  // Deletes the rows and waits for the flush that sends the deletes.
  int jsonDelete(Arena* arena, TulmClient* tulmClnt, StringRef* ids, unsigned numIds,
                 int** errOutp);
  // Per record, applies the mutation when the row satisfies filters[i] (none: unconditionally).
  // Returns the last record's request result; the statuses carry every outcome.
  int jsonCheckAndPut(Arena* arena, TulmClient* tulmClnt, FilterMsg** filters,
                      JsonRecord** jsonRecs, unsigned numRecs, int** retErrorsp,
                      bool** putExecutedp);
  int jsonCheckAndDelete(Arena* arena, TulmClient* tulmClnt, FilterMsg** filters,
                         JsonRecord** jsonRecs, unsigned numRecs, int** retErrorsp,
                         bool** deleteExecutedp);
  int jsonCheckAndHelper(Arena* arena, TulmClient* tulmClnt, FilterMsg** filters,
                         JsonRecord** jsonRecs, unsigned numRecs, int** retErrorsp,
                         bool** opExecutedp, bool isDelete);

  // The serialized listing, only when the cached schema is newer than `version`; else empty.
  void GetSerializedSchemaBytes(uint64_t version, std::string* bytes) const;
  // Refreshes first. With no schema `bytes` is left as it is.
  void GetSerializedSchemaBytes(TulmClient& client, std::string* bytes);

 private:
  friend class InodeRef;
  friend class InodeTab;

  void Touch();
  void SetParent(const Fid& parent) EXCLUDES(sizeLock_);
  uint64_t ExchangeFileSize(uint64_t size) EXCLUDES(sizeLock_);
  void KeepWrittenSize(uint64_t sizeBefore, AskedAt askedAt) REQUIRES(sizeLock_);

  InodeTab* const table_;
  const Fid primaryFid_;
  std::atomic<bool> primary_ = true;
  std::atomic<bool> enabled_ = true;
  std::atomic<uint64_t> lastTouched_ = 0;  // In seconds of the wall clock.
  std::atomic<MonotonicClock::time_point> lastWriteDone_ = MonotonicClock::time_point::min();

  mutable Mutex sizeLock_;
  TulmClntFileAttr fattr_ GUARDED_BY(sizeLock_);
  bool hasAttrs_ GUARDED_BY(sizeLock_) = false;
  std::shared_ptr<const TableAttr> tattr_ GUARDED_BY(sizeLock_);
  uint64_t version_ GUARDED_BY(sizeLock_) = 0;
  uint64_t minSeen_ GUARDED_BY(sizeLock_) = std::numeric_limits<uint64_t>::max();

  // The table's bookkeeping, which like the list node is under its `itabMtx_`.
  uint32_t ref_ = 0;
  std::atomic<bool> valid_ = false;  // Found by its fid.
  bool opened_ = false;              // Not merely cached: the last reference closes it.
  Fid parentFid_;
  std::string entryName_;  // In `parentFid_`, whole, as a create or a rename gave it.
  int (*unlinkAtClose_)(TulmClient*, const Fid& parent, const char* name) = nullptr;

  LayerState<InodeWrites> writes_;
  LayerState<InodeTable> tableState_;
};

}  // namespace vesk::fs
