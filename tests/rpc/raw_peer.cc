#include "raw_peer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <stdexcept>
#include <thread>

#include "security/security.h"

namespace vesk::fs::test {
namespace {

constexpr timeval kPatience = {.tv_sec = 60};

void Require(bool condition, const char* what) {
  if (!condition) throw std::runtime_error(std::string("raw peer: ") + what);
}

char Byte(size_t value, int index) { return static_cast<char>(value >> (8 * index)); }

char Xor(std::string_view bytes) {
  char sum = 0;
  for (char byte : bytes) sum ^= byte;
  return sum;
}

std::string Seal(const Key& key, const std::string& plain) {
  std::string sealed;
  Require(Security::Encrypt(key, plain, &sealed) == 0, "cannot seal");
  return sealed;
}

std::optional<std::string> Unseal(const Key& key, const std::string& sealed) {
  std::string plain;
  if (Security::Decrypt(key, sealed, &plain) != 0) return std::nullopt;
  return plain;
}

RpcHeader ParseHeader(const std::string& bytes) {
  RpcHeader header;
  Require(header.ParseFromString(bytes), "malformed header");
  return header;
}

UniqueFd NewSocket() { return UniqueFd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)); }

bool IsReadable(const UniqueFd& fd) {
  pollfd waiting{.fd = fd.get(), .events = POLLIN};
  return poll(&waiting, 1, 0) > 0;
}

}  // namespace

RawFrame RawFrame::Plain(const RpcHeader& header, std::string message, std::string data) {
  return {.header = header.SerializePartialAsString(), .message = message, .data = data};
}

RawFrame RawFrame::Sealed(const Key& key, const RpcHeader& header, const std::string& message,
                          std::string ticket) {
  return {.longPrefix = true,
          .sealed = true,
          .ticket = ticket,
          .header = Seal(key, header.SerializePartialAsString()),
          .message = Seal(key, message)};
}

std::string RawFrame::Bytes() const {
  std::string rest;
  if (longPrefix) {
    rest += {sealed, Byte(ticket.size(), 0), Byte(ticket.size(), 1), Byte(ticket.size(), 2)};
  }
  rest += {Byte(header.size(), 1), Byte(header.size(), 0)};
  rest += {Byte(message.size(), 0), Byte(message.size(), 1), Byte(message.size(), 2)};
  rest += sealed ? std::string(2, '\0') : std::string{Xor(header), Xor(message)};
  rest += ticket + header + message + data;
  const size_t total = rest.size();
  return std::string{Byte(total, 3), Byte(total, 2), Byte(total, 1), Byte(total, 0)} + rest;
}

RpcHeader RawFrame::Header() const { return ParseHeader(header); }

std::optional<RpcHeader> RawFrame::Header(const Key& key) const {
  const auto plain = Unseal(key, header);
  return plain ? std::optional(ParseHeader(*plain)) : std::nullopt;
}

std::optional<std::string> RawFrame::Message(const Key& key) const { return Unseal(key, message); }

RpcHeader RequestHeader(uint16_t program, uint16_t procedure, uint64_t sequence) {
  RpcHeader header;
  header.set_version(1);
  header.set_epoch(77);
  header.set_program_proc(program * 65536u + procedure);
  header.set_sequence(sequence);
  header.set_callid(1000 + sequence);
  header.set_request(true);
  header.set_connid(5);
  return header;
}

RpcHeader ReplyHeader(const RpcHeader& request) {
  RpcHeader header = request;
  header.set_request(false);
  header.clear_port();
  header.clear_ipaddr();
  header.clear_sessionkey();
  return header;
}

RpcHeader RejectionHeader(const RpcHeader& request, uint16_t reason) {
  RpcHeader header = ReplyHeader(request);
  header.set_program_proc(65536 + reason);
  return header;
}

RawSocket::RawSocket(UniqueFd fd) : fd_(std::move(fd)) {
  Require(fd_.valid(), "no socket");
  const int on = 1;
  setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &kPatience, sizeof(kPatience));
  setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &kPatience, sizeof(kPatience));
}

RawSocket RawSocket::Connect(uint16_t port, uint32_t ip) {
  UniqueFd fd = NewSocket();
  const sockaddr_in address{AF_INET, htons(port), {htonl(ip)}};
  Require(connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0,
          "cannot connect");
  return RawSocket(std::move(fd));
}

void RawSocket::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return;
    bytes.remove_prefix(sent);
  }
}

void RawSocket::Dribble(std::string_view bytes) {
  for (const char& byte : bytes) {
    Send(std::string_view(&byte, 1));
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

bool RawSocket::HasInput() { return IsReadable(fd_); }

std::string RawSocket::Read(size_t count) {
  std::string bytes(count, '\0');
  for (size_t done = 0; done < count;) {
    const ssize_t got = recv(fd_.get(), bytes.data() + done, count - done, 0);
    Require(got > 0, "the connection ended or stalled");
    done += got;
  }
  return bytes;
}

RawFrame RawSocket::ReadFrame(bool longPrefix) {
  const std::string prefix = Read(longPrefix ? 15 : 11);
  const auto at = [&](size_t index) -> size_t { return static_cast<uint8_t>(prefix[index]); };
  const size_t lengths = prefix.size() - 7;
  const size_t total = at(0) << 24 | at(1) << 16 | at(2) << 8 | at(3);

  RawFrame frame{.longPrefix = longPrefix, .sealed = longPrefix && at(4) == 1};
  if (longPrefix) frame.ticket = Read(at(5) | at(6) << 8 | at(7) << 16);
  frame.header = Read(at(lengths) << 8 | at(lengths + 1));
  frame.message = Read(at(lengths + 2) | at(lengths + 3) << 8 | at(lengths + 4) << 16);
  frame.data = Read(total + 4 - frame.Bytes().size());
  Require(frame.Bytes().starts_with(prefix), "wrong check bytes");
  return frame;
}

bool RawSocket::IsClosedByPeer() {
  char byte;
  const ssize_t got = recv(fd_.get(), &byte, 1, MSG_PEEK);
  return got == 0 || (got < 0 && errno == ECONNRESET);
}

void RawSocket::CloseAfterReaction() {
  pollfd reaction{.fd = fd_.get(), .events = POLLIN};
  poll(&reaction, 1, 10);
  Close();
}

RawListener::RawListener(int backlog) : fd_(NewSocket()) {
  sockaddr_in address{.sin_family = AF_INET};
  auto* name = reinterpret_cast<sockaddr*>(&address);
  socklen_t length = sizeof(address);
  Require(bind(fd_.get(), name, length) == 0 && listen(fd_.get(), backlog) == 0 &&
              getsockname(fd_.get(), name, &length) == 0,
          "cannot listen");
  setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &kPatience, sizeof(kPatience));
  port_ = ntohs(address.sin_port);
}

RawSocket RawListener::Accept() {
  return RawSocket(UniqueFd(accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC)));
}

bool RawListener::HasConnectionWaiting() { return IsReadable(fd_); }

}  // namespace vesk::fs::test
