package com.vesk.fs.jni;

import java.nio.ByteBuffer;

/**
 * Reads and writes the rows of binary and JSON tables. Handles are those of an open client
 * ({@code clntPtr}) and an open table ({@code filePtr}); scanner, arena and loader handles come
 * from the calls below and belong to the caller, who closes or frees each exactly once. Statuses
 * are 0 on success; any other value, of either sign, is a failure.
 *
 * <p>An increment, an append, a check-and-put or delete, an update-and-get and each record update
 * whose request may have reached the server without an answer is not sent again, since a second
 * copy could count again or test its condition against what the first made of the row: it returns
 * 110 (ETIMEDOUT), which means that its outcome is not known, and the statuses and {@code
 * conditionSuccess} of its rows and result say nothing then. A get of the row tells what happened.
 * A put or delete is sent again; a row whose put failed after a try that may have stored it is
 * told 110 too, rather than the failure.
 */
public final class VeskTableTools {
  private VeskTableTools() {}

  // ---- Reads and schema ----

  /** Reads each get's row into its result; a null element ends the list. */
  public static native int GetRPC(long clntPtr, long filePtr, VeskGet[] getArray,
      boolean shouldFlush, VeskUserInfo userInfo);

  /** A scanner handle; 0 on failure, or a small error code when the user is refused. */
  public static native long GetScanner(long clntPtr, long filePtr, VeskScan scanObj,
      VeskUserInfo userInfo);

  /** Fills the first results with the next rows, at most 32768; the others stay as they were. */
  public static native int ScanNext(long clntPtr, long filePtr, long scannerPtr, int numRows,
      VeskResult[] resultsArray, VeskUserInfo userInfo);

  public static native int ScannerClose(long clntPtr, long filePtr, long scannerPtr);

  /** Frees the rows of a get, which {@link VeskGet#arenaAddr} names. */
  public static native int FreeArena(long clntPtr, long filePtr, long arenaPtr);

  public static native int FlushPuts(long clntPtr, long filePtr);

  /** The serialized schema when it is newer than {@code version}; else null. */
  public static native byte[] GetSchema(long clntPtr, long filePtr, long version);

  public static native String GetColumnFamilyName(long clntPtr, long filePtr, int id,
      ErrorValue errorValue);

  public static native int GetColumnFamilyId(long clntPtr, long filePtr, String jcfname,
      ErrorValue errorValue);

  // ---- Row mutations ----

  /**
   * Sends the rows, each as its {@link VeskPut#type} says. {@code shouldBlock} waits until the
   * put buffers that took them are written, {@code shouldFlush} starts that writing now, and {@code
   * isRowMut} makes the rows one row's mutations, applied together. The status is that of the
   * call; rows told by done() carry their own in {@link VeskPut#status}.
   */
  public static native int PutOrDeleteRPC(long clntPtr, long filePtr, VeskPut[] putArray,
      boolean shouldBlock, boolean shouldFlush, boolean isRowMut, VeskUserInfo userInfo);

  public static native int IncrementRPC(long clntPtr, long filePtr, VeskIncrement incrObj,
      boolean shouldFlush, VeskUserInfo userInfo);

  public static native int AppendRPC(long clntPtr, long filePtr, VeskPut putObj,
      boolean needResult, boolean shouldFlush, VeskUserInfo userInfo);

  /**
   * Puts or deletes {@code putObj} when the cell of {@code jcolumn} (in family {@code familyid}
   * with {@code useCf}) holds {@code jvalue}, or is absent for a null value. Returns 0 whether or
   * not the condition held: {@code putObj.status} becomes 1 only when it did and the row changed.
   */
  public static native int CheckAndPutOrDeleteRPC(long clntPtr, long filePtr, byte[] jkey,
      boolean useCf, int familyid, byte[] jcolumn, byte[] jvalue, VeskPut putObj,
      boolean shouldFlush, VeskUserInfo userInfo);

  public static native int UpdateAndGetRPC(long clntPtr, long filePtr, byte[] jkey,
      boolean useCf, boolean checkForNonExist, VeskRowConstraint jCheckConstraint,
      byte[] jfilter, VeskPut[] putArray, boolean shouldFlush, VeskUserInfo userInfo);

  // ---- JSON records; the buffers of one call are all direct or all heap buffers ----
  // These take no user: each acts as the user that the calling thread last acted as.

  public static native int CheckAndReplaceOrDeleteRPC(long clntPtr, long filePtr,
      ByteBuffer jkey, ByteBuffer[] serRecords, int[] reocrdFamilyIds, byte[] serRowConstraint,
      ByteBuffer condition, boolean shouldFlush, boolean isDelete, VeskUpdateResult muag);

  public static native int CheckAndMutateRPC(long clntPtr, long filePtr, ByteBuffer jkey,
      ByteBuffer[] recordMutations, int[] mutationsFamilyIds, byte[] serRowConstraint,
      ByteBuffer condition, boolean shouldFlush, VeskUpdateResult muag);

  public static native int UpdateRecordRPC(long clntPtr, long filePtr, ByteBuffer jkey,
      ByteBuffer[] recordMutations, int[] jfamilyIds, byte[] serRowConstraint,
      boolean shouldFlush, VeskUpdateResult muag);

  // ---- Bulk loads ----

  /** A loader handle; 0 on failure, or a small error code when the user is refused. */
  public static native long GetBulkLoader(long clntPtr, long filePtr, byte[] jtableUuidForPuts,
      VeskUserInfo userInfo);

  public static native int BulkLoaderAppend(long clntPtr, long filePtr, long bulkLoaderPtr,
      VeskPut[] putArray, VeskUserInfo userInfo);

  /** Takes no user: acts as the user that the calling thread last acted as. */
  public static native int BulkLoaderAppendEncoded(long clntPtr, long filePtr, long bulkLoaderPtr,
      VeskEncodedRow[] putArray);

  /** Ends the load and frees the loader; the status is that of the whole load. */
  public static native int BulkLoaderClose(long clntPtr, long filePtr, long bulkLoaderPtr);
}
