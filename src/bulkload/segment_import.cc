// The import of written spills: requests to the tablets, and what their answers call for (a fresh
// lookup of the tablet, a new file in another container, or a cut of the spill where the tablet
// was split).

#include <memory>
#include <vector>

#include "base/clock.h"
#include "base/errors.h"
#include "bulkload/bulk_loader.h"
#include "client/inode.h"
#include "client/tulm_client.h"
#include "client/unknown_outcome.h"
#include "dbserver_bulkload.pb.h"
#include "security.pb.h"
#include "table/table_state.h"
#include "table/tablet_entry.h"
#include "trace/printable.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

// The table server answers this when the tablet moved or was split: write the spill anew.
constexpr int kTabletMoved = EBADFD;
constexpr uint64_t kSlowImportMillis = 60000;
// Only a start: the row iterator swaps the buffer for one of twice the value's length when a value
// is longer, so a 5000-byte value leads to 10000 bytes.
constexpr size_t kFirstValueBufferSize = 4096;
// A tablet may call a spill out of its range while a fresh lookup still finds it within: the
// spill is offered this many times more before the load fails.
constexpr int kUnchangedRangeRetries = 3;

// The keys of a spill, printable, for the traces about it.
struct SpillKeys {
  explicit SpillKeys(BulkLoadSpill& spill) {
    DumpPrintableString(spill.FirstKey(), first, sizeof first);
    DumpPrintableString(spill.LastKey(), last, sizeof last);
  }
  char first[64];
  char last[64];
};

void TraceFailedRefresh(BulkLoadSpill& spill, const Fid& tablet, int err, int status) {
  TRACE(BulkLoadClient, Err,
        "Refresh/Check tablet ret error%lld spill%llu.%llu.%llu, tab%llu.%llu.%llustatus%lld", err,
        FID_ARGS(spill.GetSpillFid()), FID_ARGS(tablet), status);
}

}  // namespace

void BulkLoader::InitImportReq(BulkLoadSpill* spill, ImportSegmentRequest* segReq,
                               ImportSegmentResponse* segResp, ImportBucketRequest* bucketReq,
                               ImportBucketResponse* bucketResp) {
  const uint64_t schemaVersion = TableOf(*table_).schemaVersion.load(std::memory_order_relaxed);
  // The two message pairs are reused from round to round. Without the Clear, a new request would
  // still carry the segments of the one before it.
  if (isIncrBulkLoad_) {
    bucketReq->Clear();
    bucketResp->Clear();
    spill->GetTabletFid().CopyTo(bucketReq->mutable_tablet());
    *bucketReq->mutable_creds() = *creds_;
    bucketReq->set_schemaversion(schemaVersion);
    spill->GetSpillFid().CopyTo(bucketReq->mutable_bucketfid());
  } else {
    segReq->Clear();
    segResp->Clear();
    spill->GetTabletFid().CopyTo(segReq->mutable_tablet());
    *segReq->mutable_creds() = *creds_;
    segReq->set_schemaversion(schemaVersion);
  }
}

void BulkLoader::AddImportInfo(BulkLoadSpill* spill, ImportSegmentRequest* segReq,
                               ImportBucketRequest* bucketReq) {
  if (isIncrBulkLoad_) {
    spill->AddBucketImportInfo(bucketReq);
  } else {
    // Segments go in the order of the request list; the results are matched to spills by that
    // position alone.
    spill->AddSpillImportInfo(segReq->add_segments());
  }
}

int BulkLoader::SendImportRequest(const Fid& tablet, ImportSegmentRequest* segReq,
                                  ImportSegmentResponse* segResp, ImportBucketRequest* bucketReq,
                                  ImportBucketResponse* bucketResp, bool* mayHaveRun) {
  return isIncrBulkLoad_
             ? client_->SendBucketImportRequest(tablet, bucketReq, bucketResp, mayHaveRun)
             : client_->SendSegmentImportRequest(tablet, segReq, segResp, mayHaveRun);
}

bool BulkLoader::RespHasSplitKey(const ImportSegmentResponse& segResp,
                                 const ImportBucketResponse& bucketResp, int index) const {
  if (isIncrBulkLoad_) return bucketResp.has_splitkey();
  // A response shorter than the index reads as having no split key. GetRespSplitKey makes no such
  // test, so it is called only after this one returned true.
  return index < segResp.segments_size() && segResp.segments(index).has_splitkey();
}

void BulkLoader::GetRespSplitKey(const ImportSegmentResponse& segResp,
                                 const ImportBucketResponse& bucketResp, int index,
                                 std::string* key) const {
  *key = isIncrBulkLoad_ ? bucketResp.splitkey() : segResp.segments(index).splitkey();
}

void BulkLoader::FillEntryInSpill(StringRef key, SpillKeyFamilyDataIterator* it,
                                  BulkLoadSpill* target) {
  Spill& spill = target->spill();
  spill.StartRow(key);
  int id = 0;
  // Points into the caller's buffer and holds until the next GetNext; AddData copies the bytes
  // before that.
  StringRef data;
  while (it->GetNext(&id, &data)) {
    // The values were taken by a spill of the same table once, so they are taken again.
    (void)spill.AddData(id, data, nullptr);
  }
  spill.FinishRow(RowMeta{});
}

// Walks the sorted rows of `src` once: those below `splitKey` are copied to `lower`, the rest to
// `upper`. With rows a, c and f and split key c, `lower` gets a and `upper` gets c and f. A part
// that would get no row stays null. On failure the parts made so far are still handed back, and
// the caller has to release them; `src` itself keeps its rows.
int BulkLoader::SplitSpill(StringRef splitKey, BulkLoadSpill* src, BulkLoadSpill** lower,
                           BulkLoadSpill** upper) {
  *lower = nullptr;
  *upper = nullptr;
  size_t bufferLen = kFirstValueBufferSize;
  char* raw = new char[bufferLen];
  // Captured by reference, since the iterators may replace `raw`: the guard then frees the buffer
  // in use at return, not the first one.
  const auto freeBuffer = [&raw] { delete[] raw; };
  struct Guard {
    decltype(freeBuffer)& free;
    ~Guard() { free(); }
  } guard{freeBuffer};

  // Each part asks for the tablet of its own first key, so after a split the two can go to
  // different tablets.
  const auto partFor = [&](StringRef key, BulkLoadSpill** part) -> int {
    TabletEntry te;
    if (const int err = table_->GetTabletEntry(*client_, key, &te, isIncrBulkLoad_)) {
      TRACE(BulkLoadClient, Err, "Failed to get the tablet entry for table %s, err %u",
            table_->name(), static_cast<unsigned>(err));
      return err;
    }
    *part = new BulkLoadSpill(this, table_, client_, te, key);
    return 0;
  };

  const IdxEntry* entry = src->spill().FirstEntry();
  for (; entry && entry->key < splitKey; entry = entry->next) {
    if (!*lower) {
      if (const int err = partFor(entry->key, lower)) return err;
    }
    SpillKeyFamilyDataIterator it(&src->spill(), entry, &raw, &bufferLen);
    FillEntryInSpill(entry->key, &it, *lower);
  }
  if (*lower) (*lower)->UpdateTimeRangeInfo(src->GetFamilyInfoBuilder());
  if (entry) {
    if (const int err = partFor(entry->key, upper)) return err;
    for (; entry; entry = entry->next) {
      SpillKeyFamilyDataIterator it(&src->spill(), entry, &raw, &bufferLen);
      FillEntryInSpill(entry->key, &it, *upper);
    }
    (*upper)->UpdateTimeRangeInfo(src->GetFamilyInfoBuilder());
  }
  // The mark goes to the part with the lowest keys. One of the two exists as long as `src` has a
  // row.
  if (src->isFirstSpill()) (*lower ? *lower : *upper)->setFirstSpill(true);
  return 0;
}

// Replaces `spill`, which must be in `retry`, by its parts, each written out anew. The spill is
// deleted on success and on failure alike, so the caller must not touch it afterwards.
int BulkLoader::CutSpill(StringRef splitKey, BulkLoadSpill* spill, SpillList* retry) {
  if (TRACE_ENABLED(BulkLoadClient, Debug)) {
    char printable[64];
    TRACE(BulkLoadClient, Debug,
          "Retrying the spill after refreshing @ splitKey=[%s] tablet %llu.%llu.%llu "
          "spillfid %llu.%llu.%llu",
          DumpPrintableString(splitKey, printable, sizeof printable),
          FID_ARGS(spill->GetTabletFid()), FID_ARGS(spill->GetSpillFid()));
  }
  BulkLoadSpill* lower = nullptr;
  BulkLoadSpill* upper = nullptr;
  // A failure does not return at once: the parts made so far have first to get into `retry`, from
  // where they are released.
  int err = SplitSpill(splitKey, spill, &lower, &upper);
  SpillList kept;
  while (BulkLoadSpill* held = retry->PopFront()) {
    if (held == spill) {
      delete held;
    } else {
      kept.PushBack(held);
    }
  }
  *retry = kept;
  for (BulkLoadSpill* part : {lower, upper}) {
    if (!part) continue;
    // Rows without a value are dropped by FinishRow, so a part can end up empty and then has
    // nothing to write.
    if (!part->HasRows()) {
      delete part;
      continue;
    }
    // Put in the list before the write, so that a part whose write fails is still released. After
    // a first error the second part is held too, but not written.
    retry->PushBack(part);
    if (err == 0 && (err = part->WriteToFile()) != 0) {
      TRACE(BulkLoadClient, Err,
            "Failed to write to fill for spill %llu.%llu.%llu, tablet fid %llu.%llu.%llu "
            "error %u",
            FID_ARGS(part->GetSpillFid()), FID_ARGS(part->GetTabletFid()),
            static_cast<unsigned>(err));
    }
  }
  return err;
}

// Takes over all spills of the list and ends with them imported or released. Each round takes a
// run of spills of one tablet into `request`, sends it, then deletes each spill or moves it to
// `retry`, which goes back to the head of the list. Between these steps a spill is in just one of
// the three lists, and the cleanup at the end relies on that.
void BulkLoader::ImportSpillsFromList(SpillList* list) {
  ImportSegmentRequest segReq;
  ImportSegmentResponse segResp;
  ImportBucketRequest bucketReq;
  ImportBucketResponse bucketResp;
  SpillList request;
  SpillList retry;
  int err = 0;

  while (!list->empty() && err == 0) {
    // Build a request of spills of one tablet.
    uint64_t dataSize = 0;
    while (BulkLoadSpill* spill = list->PopFront()) {
      if (request.empty()) {
        InitImportReq(spill, &segReq, &segResp, &bucketReq, &bucketResp);
      } else if (!(spill->GetTabletFid() == request.tail_->GetTabletFid())) {
        // Only a run of neighbours is joined: spills of tablets A, A, B, A make three requests.
        // Putting this one back in front keeps the order.
        list->PushFront(spill);
        break;
      }
      if (TRACE_ENABLED(BulkLoadClient, Debug)) {
        const SpillKeys keys(*spill);
        TRACE(BulkLoadClient, Debug,
              "\"Sending import req for spill \"tablet startkey=[%s], endkey=[%s]tablet "
              "%llu.%llu.%llu spillfid %llu.%llu.%llu",
              keys.first, keys.last, FID_ARGS(spill->GetTabletFid()),
              FID_ARGS(spill->GetSpillFid()));
      }
      // In the list before the flush, so that a failed flush leaves the spill where the cleanup
      // finds it. The request goes out only after the files of all its spills have been flushed.
      request.PushBack(spill);
      AddImportInfo(spill, &segReq, &bucketReq);
      if ((err = spill->FlushFile()) != 0) {
        TRACE(BulkLoadClient, Err,
              "Failed to flush spill file for table %s, with error %s(%lld), spillfid, "
              "%llu.%llu.%llu",
              table_->name(), STRERROR(err), err, FID_ARGS(spill->GetSpillFid()));
        break;
      }
      dataSize += spill->Size();
      if (isIncrBulkLoad_) break;
    }
    if (err != 0) break;

    // Send it.
    const Fid tablet = request.head_->GetTabletFid();
    TRACE(BulkLoadClient, Debug,
          "Sending the import segment/bucket req for table %s, to tablet %llu.%llu.%llu",
          table_->name(), FID_ARGS(tablet));
    const uint64_t started = MonotonicMillis();
    bool mayHaveRun = false;
    // Errors may come back negative; the tests below use positive numbers.
    const int e = std::abs(
        SendImportRequest(tablet, &segReq, &segResp, &bucketReq, &bucketResp, &mayHaveRun));
    const uint64_t took = MonotonicMillis() - started;
    // Counts tries, not distinct spills: one that is offered twice adds to the spill count and the
    // data size twice.
    numImportRpcs_.fetch_add(1, std::memory_order_relaxed);
    numImportSpills_.fetch_add(request.count_, std::memory_order_relaxed);
    totalImportRpcTimeMillis_.fetch_add(took, std::memory_order_relaxed);
    totalImportDataSize_.fetch_add(dataSize, std::memory_order_relaxed);
    if (took > kSlowImportMillis && TRACE_ENABLED(BulkLoadClient, Debug)) {
      const SpillKeys keys(*request.head_);
      TRACE(BulkLoadClient, Debug,
            "Import segment/bucket req took longer time to complete, tablet startkey=[%s], "
            "endkey=[%s]tablet %llu.%llu.%llu spillfid %llu.%llu.%llu,  took %llu (ms), numelem in "
            "req %u, err %u",
            keys.first, keys.last, FID_ARGS(tablet), FID_ARGS(request.head_->GetSpillFid()),
            static_cast<unsigned long long>(took), request.count_, static_cast<unsigned>(e));
    }

    // One status for each spill of the request, in its order.
    std::vector<int> statuses;
    // An error that ends the load only after this round's spills have been handled one by one.
    int endAfter = 0;
    if (!isIncrBulkLoad_) {
      int failure = 0;
      if (e != 0 && e != ESTALE) {
        failure = e;
      } else if (e == ESTALE) {
        // The call itself came back stale: the spills still get their checks, then the load stops
        // with ESTALE unless another error has stopped it first.
        statuses.assign(request.count_, ESTALE);
        endAfter = ESTALE;
      } else if (const int s = segResp.status(); s != 0 && s != ESTALE) {
        failure = s;
      } else if (s == ESTALE) {
        // Stale in the response, not in the call: the spills are checked and offered again in the
        // next round.
        statuses.assign(request.count_, ESTALE);
      } else if (segResp.segments_size() != static_cast<int>(request.count_)) {
        // Spills without a result must not count as imported.
        TRACE(BulkLoadClient, Err,
              "import segment req for table %s got %d results for %u segments from tablet "
              "%llu.%llu.%llu",
              table_->name(), segResp.segments_size(), request.count_, FID_ARGS(tablet));
        err = OutcomeOnceTried(EINVAL, mayHaveRun);
        break;
      } else {
        for (const ImportSegmentStatus& result : segResp.segments()) {
          statuses.push_back(result.status());
        }
      }
      if (failure != 0) {
        TRACE(BulkLoadClient, Err,
              "import segment req for table %s, failed error %s(%lld) to tablet %llu.%llu.%llu",
              table_->name(), STRERROR(failure), failure, FID_ARGS(tablet));
        err = OutcomeOnceTried(failure, mayHaveRun);
        break;
      }
    } else {
      // These three lead to another look at the tablet below; any other error ends the load.
      if (e != 0 && e != ESTALE && e != ERANGE && e != kTabletMoved) {
        TRACE(BulkLoadClient, Err,
              "import bucket req for table %s, failed error %s(%lld) to tablet %llu.%llu.%llu "
              "spill %llu.%llu.%llu",
              table_->name(), STRERROR(e), e, FID_ARGS(tablet),
              FID_ARGS(request.head_->GetSpillFid()));
        err = e;
        break;
      }
      const int s = bucketResp.status();
      if (e != 0 && s != 0 && s != e) {
        TRACE(BulkLoadClient, Err, "Mismatched error codes err=%lld resp=%lld %llu.%llu.%llu", e, s,
              FID_ARGS(tablet));
      }
      statuses.push_back(e != 0 ? e : s);
    }
    // Sent again after a lost reply, an import finds the spills that its first try adopted taken:
    // a copy is refused for them (22), or told that the tablet changed (34, 77, 116), and a spill
    // offered again on such an answer would land twice. So after a try that may have run only a 0
    // tells what became of a spill; any other answer is ETIMEDOUT, which fails the load with its
    // outcome not known.
    for (int& status : statuses) status = OutcomeOnceTried(status, mayHaveRun);

    // Handle the results, the k-th for the k-th spill.
    for (int k = 0; BulkLoadSpill* spill = request.PopFront(); ++k) {
      // The index stays in range: each way to this point has filled in request.count_ statuses,
      // and a bucket request holds one spill.
      const int status = statuses[k];
      const SpillKeys keys(*spill);
      if (status == 0) {
        TRACE(BulkLoadClient, Debug,
              "\"Successfully completed import segment/bucket for spill \"tablet startkey=[%s], "
              "endkey=[%s]tablet %llu.%llu.%llu spillfid %llu.%llu.%llu",
              keys.first, keys.last, FID_ARGS(spill->GetTabletFid()),
              FID_ARGS(spill->GetSpillFid()));
        delete spill;
        continue;
      }
      if (status != ERANGE && status != ESTALE && status != kTabletMoved) {
        TRACE(BulkLoadClient, Err,
              "\"Import segment/bucket failed,\" startkey=[%s], endkey=[%s]tablet %llu.%llu.%llu "
              "spillfid %llu.%llu.%llu, err %u",
              keys.first, keys.last, FID_ARGS(spill->GetTabletFid()),
              FID_ARGS(spill->GetSpillFid()), static_cast<unsigned>(status));
        delete spill;
        err = status;
        break;
      }
      TRACE(BulkLoadClient, Debug,
            "\"Retrying the spill \" \"after refreshing tablet,\"tablet startkey=[%s], "
            "endkey=[%s]tablet %llu.%llu.%llu spillfid %llu.%llu.%llu, status %u",
            keys.first, keys.last, FID_ARGS(spill->GetTabletFid()), FID_ARGS(spill->GetSpillFid()),
            static_cast<unsigned>(status));
      // The spill stays held in the retry list, so that a failure below releases it.
      retry.PushBack(spill);
      // Copied, since the refresh below can change the spill's tablet and the traces name the old
      // one.
      const Fid oldTablet = spill->GetTabletFid();
      if (status == ESTALE) {
        if (const int r = spill->CheckStale()) {
          TraceFailedRefresh(*spill, oldTablet, r, status);
          err = r;
          break;
        }
        numRetries_.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      if (status == ERANGE) {
        bool changed = false;
        if (const int r = spill->RefreshTablet(&changed)) {
          TraceFailedRefresh(*spill, oldTablet, r, status);
          err = r;
          break;
        }
        // Partitions or a tablet that have changed since the spill was cut: its keys cross the
        // bound that the fresh lookup gives its first key.
        if (spill->LimitFallsInside()) {
          // An own copy, because CutSpill deletes the spill that the bound comes from.
          const std::string bound = spill->limit();
          if ((err = CutSpill(bound, spill, &retry)) != 0) break;
          continue;
        }
        // With a changed tablet the count is not advanced, as && skips the call: only lookups that
        // bring nothing new use up the limit.
        if (!changed && spill->CountUnchangedRetry() > kUnchangedRangeRetries) {
          TRACE(BulkLoadClient, Err,
                "Tablet %llu.%llu.%llu keeps calling spill %llu.%llu.%llu out of its range, "
                "which a fresh lookup finds within it, error %s(%lld)",
                FID_ARGS(oldTablet), FID_ARGS(spill->GetSpillFid()), STRERROR(ERANGE), ERANGE);
          err = ERANGE;
          break;
        }
        numRetries_.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      // What is left is kTabletMoved. The fresh tablet has to be known before the spill is written
      // again, whole or in two parts.
      if (const int r = spill->RefreshTablet()) {
        TRACE(BulkLoadClient, Err,
              "RefreshTablet ret error%lld spill%llu.%llu.%llu, tab%llu.%llu.%llu", r,
              FID_ARGS(spill->GetSpillFid()), FID_ARGS(oldTablet));
        err = r;
        break;
      }
      // Without a split key the spill is written again as a whole. With one, it is cut at that key
      // and the parts are written instead.
      if (!RespHasSplitKey(segResp, bucketResp, k)) {
        if ((err = spill->ReWriteToFile()) != 0) break;
        numRetries_.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      std::string splitKey;
      GetRespSplitKey(segResp, bucketResp, k, &splitKey);
      if ((err = CutSpill(splitKey, spill, &retry)) != 0) break;
    }
    if (err == 0) err = endAfter;
    list->Prepend(retry);
  }

  UpdateSavedError(err);
  // After success all three lists are empty. After a failure they hold the spills that have not
  // been deleted yet, whichever step the load stopped at.
  FreeSpillList(list);
  FreeSpillList(&request);
  FreeSpillList(&retry);
}

}  // namespace vesk::fs
