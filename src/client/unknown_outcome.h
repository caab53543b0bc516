// The one rule for what an update is told once its reply may have been lost.
//
// A try that went out whole and got no reply may have been carried out. Whatever a later copy is
// then answered may be about what that first try did: EEXIST for the file it made, ENOENT for the
// name it removed, a refusal of the rows or segments it already stored, a retry asked for until
// the tries run out. So after such a try only a success tells what became of the work; a failure
// tells nothing, and the caller hears ETIMEDOUT, which means that its outcome is not known.
//
// Every road that sends an update again applies it: ServerCall::Settle to a call's own answer, and
// the callers whose work has outcomes of its own inside one answer or over several calls (the rows
// of a put flush or of a stream's message batch, the segments of an import, an exclusive create's
// EEXIST, a file write sent again to a fresh fid) to each of those. Each such call site says what
// its second copy does.
#pragma once

#include <cerrno>

namespace vesk::fs {

// `answer` is what the work was last told, 0 for done; `aTryMayHaveRun` whether any try that
// carried it may have been carried out without a reply.
[[nodiscard]] constexpr int OutcomeOnceTried(int answer, bool aTryMayHaveRun) {
  return answer != 0 && aTryMayHaveRun ? ETIMEDOUT : answer;
}

}  // namespace vesk::fs
