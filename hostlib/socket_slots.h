// The socket table (QDXASOCK) and the pause (QDXOS) over the system's sockets: the
// record of each socket the driver holds (its peer, its attempt, its TLS session and
// its receive buffer), the names remembered for addresses, the host's checks and the
// run's time bounds. This file owns that state; the tables of bsd_host.h are its.
#ifndef XMLENUM_HOSTLIB_SOCKET_SLOTS_H
#define XMLENUM_HOSTLIB_SOCKET_SLOTS_H

#include <cstdint>
#include <string>

#include "hostlib/bsd_host.h"

namespace xmlenum::hostlib::slots {

struct Limits {
  uint32_t connectMs = 10000;    // each TCP connect
  uint32_t handshakeMs = 10000;  // each TLS handshake
  uint32_t maxTimeMs = 0;        // the run as a whole; 0: none
};
void SetLimits(const Limits& limits);

// A new run: the overall bound starts again from now, and no failure or stall is left.
void BeginRun();

// The name remembered for the address (4 bytes, network order), or null.
const char* NameOf(const uint8_t address[4]);

// The peer whose answer was awaited when the last receive would block ("" when none).
const std::string& StalledPeerText();

}  // namespace xmlenum::hostlib::slots

#endif  // XMLENUM_HOSTLIB_SOCKET_SLOTS_H
