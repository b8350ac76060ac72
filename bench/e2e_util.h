// Socket helpers shared by the end-to-end benchmark tools: the tests' own
// loopback helpers, and a pair that suits a benchmark.
#ifndef RASTRA_BENCH_E2E_UTIL_H
#define RASTRA_BENCH_E2E_UTIL_H

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdlib>
#include <utility>

#include "support/sockets.h"

namespace e2e {

using testsockets::freePort;
using testsockets::loopback;
using testsockets::readAll;
using testsockets::writeAll;

// A connected loopback pair: the accepted side and the connecting side
// (TCP_NODELAY on the latter).  Aborts if loopback is unusable: a
// benchmark without its connection measures nothing.
inline std::pair<int, int> tcpPair() {
    auto [s, c] = testsockets::tcpPair();
    if (s < 0) abort();
    int one = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return {s, c};
}

// A connection to a loopback port with TCP_NODELAY, or -1.
inline int connectTo(int port) {
    int s = testsockets::connectTo(port);
    int one = 1;
    if (s >= 0) setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return s;
}

}  // namespace e2e

#endif
