// A RADI of the secure cluster named by the first argument, which answers requests for server keys
// and tickets with the statuses that follow: a number, "empty" for a success that holds nothing, or
// "short" for a success whose cluster key is too short.
//
// It prints its port, then a line for each request, and ends with its input.

#include <unistd.h>

#include <cstdio>
#include <deque>

#include "base/messages.h"
#include "base/program_id.h"
#include "radi.pb.h"
#include "rpc/rpc_call_context.h"
#include "rpc/rpc_program.h"
#include "rpc/rpc_thr.h"
#include "support/secure_home.h"

namespace vesk::fs {
namespace {

using test::SecureHome;

class ScriptedRadi : public RpcProgram {
 public:
  explicit ScriptedRadi(std::deque<std::string> script)
      : RpcProgram(ProgramId::RADIServer), script_(std::move(script)) {}

  using RpcProgram::RequestArrived;
  void RequestArrived(RpcBinding* binding, RpcCallContext* ctx, uint16_t procedureId,
                      std::span<const uint8_t> msg) override {
    VESK_CHECK(ctx->msgEncrypted && !script_.empty());
    const std::string step = script_.front();
    script_.pop_front();
    if (procedureId == radi::GetServerKeyProc) {
      const radi::GetServerKeyResponse response = AnswerKey(msg, step);
      RpcThr::SendReply(binding, ctx, &response);
    } else {
      const radi::GetServerTicketResponse response = AnswerTicket(msg, step);
      RpcThr::SendReply(binding, ctx, &response);
    }
  }

 private:
  static radi::GetServerKeyResponse AnswerKey(std::span<const uint8_t> msg,
                                              const std::string& step) {
    radi::GetServerKeyRequest request;
    VESK_CHECK(ParseMessage(msg, &request) == 0 && request.sendblacklistinfo());
    printf("key for uid %u\n", request.creds().uid());
    radi::GetServerKeyResponse response;
    response.set_status(atoi(step.c_str()));
    if (step != "0" && step != "short") return response;
    *response.mutable_serverkey() = SecureHome::KeyOf(ServerKey);
    *response.mutable_clusterkey() = SecureHome::KeyOf(ClusterKey);
    if (step == "short") response.mutable_clusterkey()->mutable_key()->resize(16);
    radi::BlacklistedAeMsg* user = response.add_blacklistedaes();
    user->set_id(666);
    user->set_blacklisttime(5000);
    return response;
  }

  static radi::GetServerTicketResponse AnswerTicket(std::span<const uint8_t> msg,
                                                    const std::string& step) {
    radi::GetServerTicketRequest request;
    VESK_CHECK(ParseMessage(msg, &request) == 0);
    printf("ticket of type %d on %s\n", request.keytype(), request.clustername().c_str());
    radi::GetServerTicketResponse response;
    response.set_status(atoi(step.c_str()));
    if (step != "0") return response;
    *response.mutable_serverticket() =
        SecureHome::MakeTicket({.uid = request.creds().uid()}, request.keytype());
    return response;
  }

  std::deque<std::string> script_;  // The one dispatch thread's.
};

}  // namespace
}  // namespace vesk::fs

int main(int argc, char** argv) {
  using namespace vesk::fs;
  setlinebuf(stdout);
  const char* cluster = argv[1];
  VESK_CHECK(ParseClusterOptions(cluster, "secure=true") == 0);
  test::SecureHome::InstallServerKey(RadiKey);
  RpcProgram* const radi = new ScriptedRadi({argv + 2, argv + argc});
  printf("%d\n", RpcThr::Initialize(0, cluster, /*numThreads=*/1, std::span(&radi, 1)));
  while (getchar() != EOF) continue;
  _exit(0);
}
