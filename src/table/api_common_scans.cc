// Scans of the row API: a scanner made from a binding's description, and batches of its rows
// decoded into the binding's results.

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "client/inode.h"
#include "rowformat/parsed_row.h"
#include "table/api_common.h"
#include "table/scanner.h"
#include "table/slow_op_timer.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

// Rows that a call fetches into the thread's own array; more take an array of their own.
constexpr size_t kThreadRows = 4096;

// The thread's row array, about 480 KiB: on the heap, since callers run on small stacks, and made
// once, since a scan asks for rows many times.
ScannedRow* ThreadRows() {
  thread_local std::unique_ptr<ScannedRow[]> rows;
  if (rows == nullptr) rows = std::make_unique<ScannedRow[]>(kThreadRows);
  return rows.get();
}

// The decoding scratch, which keeps its capacity from row to row and call to call.
ParsedRow& ThreadParsedRow() {
  thread_local ParsedRow parsed = [] {
    ParsedRow row;
    for (auto* offsets :
         {&row.coff, &row.clen, &row.valoff, &row.vallen, &row.isDelete, &row.isDeleteExact}) {
      offsets->reserve(10);
    }
    row.versions.reserve(10);
    row.ts.reserve(10);
    return row;
  }();
  parsed.currentVersions = 0;
  parsed.parseColumnCalled = false;
  return parsed;
}

}  // namespace

Scanner* apiCommonGetScanner(ApiCommonScan* veskScan, Inode* inode, TulmClient* tulmClient) {
  TRACE(ApiCommon, Debug, "-- Enter API GetScanner -- table %s", inode->name());
  auto* scanner = new Scanner();
  RowConstraint constraint;
  if (ApiCommonRowConstraint* given = veskScan->getRowConstraint()) {
    given->encodeRowConstraintMsg(&constraint, inode->json(), inode->tovrin());
    veskScan->releaseRowConstraint(given);
  }
  FilterMsg* filter = veskScan->getFilterMsg();
  if (filter != nullptr) scanner->set_filter(*filter);
  veskScan->releaseFilterMsg(filter);
  StringRef* startKey = veskScan->getStartKey();
  StringRef* stopKey = veskScan->getStopKey();
  TRACE(ApiCommon, Debug, "GetScanner: table %s, startkeyLen = %lld, stopkeyLen = %lld",
        inode->name(), startKey != nullptr ? startKey->size() : 0,
        stopKey != nullptr ? stopKey->size() : 0);
  if (constraint.has_mintimestamp()) {
    TRACE(ApiCommon, Debug, "GetScanner: minTimestamp = %lld", constraint.mintimestamp());
  }
  if (constraint.has_maxtimestamp()) {
    TRACE(ApiCommon, Debug, "GetScanner: maxTimestamp = %lld", constraint.maxtimestamp());
  }
  (void)scanner->Init(tulmClient, inode, startKey, stopKey, constraint, veskScan->getShouldFlush(),
                      veskScan->getShouldDecompress());
  veskScan->releaseStartKey(startKey);
  veskScan->releaseStopKey(stopKey);
  TRACE(ApiCommon, Debug, "-- Exit API GetScanner -- table %s, scanner %p", inode->name(),
        static_cast<void*>(scanner));
  return scanner;
}

int apiCommonScanNext(std::vector<ApiCommonResult*>& veskResults, Inode* inode, Scanner* scanner,
                      int* retRows) {
  const size_t n = veskResults.size();
  std::unique_ptr<ScannedRow[]> ownRows;
  ScannedRow* rows = nullptr;
  if (n <= kThreadRows) {
    rows = ThreadRows();
    // Only the records this call uses.
    std::fill_n(rows, n, ScannedRow{});
  } else {
    ownRows = std::make_unique<ScannedRow[]>(n);
    rows = ownRows.get();
  }
  ParsedRow& parsed = ThreadParsedRow();
  *retRows = 0;
  TRACE(ApiCommon, Debug, "-- Enter JNI ScanNext -- table %s, rows = %lld, scanner = %lld",
        inode->name(), n, reinterpret_cast<uintptr_t>(scanner));

  const Scanner::Step step(*scanner);
  if (step.refused()) {
    TRACE(ApiCommon, Err, "Rows of scanner %p are being taken on another thread",
          static_cast<void*>(scanner));
    return EINVAL;
  }
  int err = scanner->Next(static_cast<int>(n), rows, retRows);
  const bool isJson = inode->json();
  if (err != 0) {
    if (isJson && (err == EINVAL || err == -EINVAL)) {
      err = EAGAIN;  // The caller is to try again.
    } else {
      TRACE(ApiCommon, Err, "Scanner failed to get %lld rows error = %lld", n, err);
    }
  } else {
    const SlowOpTimer timer;
    for (int r = 0; r < *retRows; ++r) {
      err = veskResults[r]->parseScannedRow(rows[r], parsed, isJson);
      if (err != 0) {
        TRACE(ApiCommon, Err, "Decoder failed for table %s, row # %lld", inode->name(), r);
        break;
      }
    }
    if (err == 0) {
      if (const int64_t ms = timer.SlowMs(); ms >= 0) {
        TRACE(ApiCommon, Err, "Scan() decoding for table %s, numRows %lld, took %lld ms",
              inode->name(), *retRows, ms);
      }
    }
  }
  TRACE(ApiCommon, Debug,
        "-- Exit API ScanNext -- table %s, rows = %lld, scanner = %lld, error = %lld",
        inode->name(), *retRows, reinterpret_cast<uintptr_t>(scanner), err);
  return err;
}

}  // namespace vesk::fs
