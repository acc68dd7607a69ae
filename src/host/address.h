// The IPv4 socket address the driver keeps for a server, in the system socket layout.
#ifndef XMLENUM_HOST_ADDRESS_H
#define XMLENUM_HOST_ADDRESS_H

#include <cstdint>
#include <cstring>

namespace xmlenum {

constexpr uint16_t kFamilyIpv4 = 2;

struct ResolvedAddress {
  uint16_t family;     // host order, always 2 once written
  uint8_t port[2];     // network order
  uint8_t address[4];  // network order
  uint8_t zero[8];
};
static_assert(sizeof(ResolvedAddress) == 16, "socket address layout");

inline uint16_t PortOf(const ResolvedAddress& a) {
  return static_cast<uint16_t>((a.port[0] << 8) | a.port[1]);
}
inline void SetPort(ResolvedAddress& a, uint16_t port) {
  a.port[0] = static_cast<uint8_t>(port >> 8);
  a.port[1] = static_cast<uint8_t>(port & 0xFF);
}
// The address as it lies in memory (network order bytes in a uint32_t).
inline uint32_t AddressOf(const ResolvedAddress& a) {
  uint32_t v;
  std::memcpy(&v, a.address, 4);
  return v;
}
inline void SetAddress(ResolvedAddress& a, uint32_t networkOrderBytes) {
  std::memcpy(a.address, &networkOrderBytes, 4);
}
inline bool SameIpv4(const ResolvedAddress& a, const ResolvedAddress& b) {
  return std::memcmp(a.address, b.address, 4) == 0;
}

}  // namespace xmlenum

#endif  // XMLENUM_HOST_ADDRESS_H
