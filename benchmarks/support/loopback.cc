/*
 * Builds two kinds of measurement that involve threads. LoopbackExchanges opens a fresh TCP
 * connection for each measurement, lets a second thread answer requests on one end, and times the
 * round trips from the other. RepeatingInThreads lets workers loop over a step for a fixed time
 * and divides their summed steps by the time that passed. Failed socket calls and broken exchanges
 * surface as std::system_error.
 */
#include "support/loopback.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace vesk::fs::bench {
namespace {

int Checked(int result, const char* call) {
  if (result < 0) throw std::system_error(errno, std::generic_category(), call);
  return result;
}

// Both ends of a new connection.
std::pair<int, int> Connect() {
  sockaddr_in address{.sin_family = AF_INET, .sin_addr = {htonl(INADDR_LOOPBACK)}};
  auto* name = reinterpret_cast<sockaddr*>(&address);
  socklen_t length = sizeof(address);
  const int listener = Checked(socket(AF_INET, SOCK_STREAM, 0), "socket");
  Checked(bind(listener, name, length), "bind");
  Checked(listen(listener, 1), "listen");
  // The bind was to port 0, so the kernel picked a free port; this reads it back into the address
  // that connect uses.
  Checked(getsockname(listener, name, &length), "getsockname");
  const int client = Checked(socket(AF_INET, SOCK_STREAM, 0), "socket");
  // The kernel completes the connection in the listener's queue, so this returns before accept is
  // called and one thread can do both.
  Checked(connect(client, name, length), "connect");
  const int server = Checked(accept(listener, nullptr, nullptr), "accept");
  close(listener);
  const int on = 1;
  for (int fd : {client, server}) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  return {client, server};
}

// Blocking sockets move all the bytes in one call, unless the connection ends.
bool Send(int fd, const std::vector<char>& bytes) {
  return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == std::ssize(bytes);
}
bool Receive(int fd, std::vector<char>& bytes) {
  return recv(fd, bytes.data(), bytes.size(), MSG_WAITALL) == std::ssize(bytes);
}

}  // namespace

Measurement LoopbackExchanges(size_t requestBytes, size_t replyBytes, double units) {
  return [=] {
    const auto ends = Connect();
    const int client = ends.first;
    const int server = ends.second;
    std::jthread serving([=] {
      std::vector<char> request(requestBytes), reply(replyBytes);
      while (Receive(server, request) && Send(server, reply)) continue;
      close(server);
    });
    std::vector<char> request(requestBytes), reply(replyBytes);
    const double rate = Repeating(units, [&] {
      Checked(Send(client, request) && Receive(client, reply) ? 0 : -1, "exchange");
    })();
    // Ends the serving thread: its recv returns 0, its loop stops, and the jthread's destructor
    // can join it on return.
    close(client);
    return rate;
  };
}

Measurement RepeatingInThreads(int threads, double units, std::function<void(int)> step) {
  return [=] {
    std::atomic<uint64_t> total = 0;
    const double seconds = Seconds([&] {
      std::vector<std::jthread> workers;
      for (int index = 0; index < threads; ++index) {
        workers.emplace_back([&, index](std::stop_token stop) {
          uint64_t steps = 0;
          for (; !stop.stop_requested(); ++steps) step(index);
          // Added once for each worker, so that the steps themselves do not contend for a shared
          // counter.
          total += steps;
        });
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      // Asks all the workers to stop before the vector's destructor joins them one by one. Steps
      // that finish meanwhile are counted, and their time is too, as the join happens inside
      // Seconds.
      for (std::jthread& worker : workers) worker.request_stop();
    });
    return units * static_cast<double>(total) / seconds;
  };
}

}  // namespace vesk::fs::bench
