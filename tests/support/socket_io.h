// Connecting and writing to sockets in tests.
#ifndef WAYFERN_TESTS_SUPPORT_SOCKET_IO_H_
#define WAYFERN_TESTS_SUPPORT_SOCKET_IO_H_

#include <chrono>
#include <set>
#include <string>
#include <string_view>

namespace wayfern::test {

// Writes all of `bytes` on a blocking socket, once it has room within
// `step`; false when the peer is gone, or took no byte for that long. Never
// raises SIGPIPE.
bool SendAll(int fd, std::string_view bytes, std::chrono::milliseconds step = std::chrono::seconds(10));

// A blocking TCP connection to 127.0.0.1:`port`, or -1 when nothing accepts.
int ConnectLoopback(int port);

// Sends `request` as it stands to 127.0.0.1:`port` and returns all that
// comes back until the peer closes the connection; empty when nothing
// accepts.
std::string SendRaw(int port, std::string_view request);

// TCP states as /proc/net/tcp numbers them.
enum class TcpState { kEstablished = 1, kFinWait1 = 4, kFinWait2 = 5, kTimeWait = 6 };
// The IPv4 sockets of every process on this machine that are in `state`
// with 127.0.0.1:`port` as their remote end (a client's side of its
// connections to a server there), each named by its local address and port
// as /proc/net/tcp writes them. A port a server has just been given may
// still have sockets of earlier clients towards it, in TIME_WAIT for a
// minute: compare with the names taken before.
std::set<std::string> ClientSocketNames(int port, TcpState state);
// How many there are.
int ClientSocketsTo(int port, TcpState state = TcpState::kEstablished);

}  // namespace wayfern::test

#endif  // WAYFERN_TESTS_SUPPORT_SOCKET_IO_H_
