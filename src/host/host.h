// The one seam between the driver and the host's libraries: every call into a bound
// table goes through these wrappers, which hold the slot numbers and types.
#ifndef XMLENUM_HOST_HOST_H
#define XMLENUM_HOST_HOST_H

#include <cstdint>

#include "platform/platform.h"
#include "xmlenum/host_libraries.h"

namespace xmlenum {

// Turns the host's untyped procedure tables into typed calls: Slot casts one entry to the
// signature named by the caller, and each wrapper supplies the slot number and any fixed
// arguments. Neither the cast nor the table pointer is checked, so the type must match the entry
// and the table must be bound first. Services carries the two wrappers and the platform to the
// subsystems.
template <typename Proc>
Proc Slot(const HostProc* table, int slot) {
  return reinterpret_cast<Proc>(table[slot]);
}

// QDXASOCK
struct HostSockets {
  const HostProc* table = nullptr;

  int32_t ProbeSocketType(int32_t f, int32_t t, int32_t p) const {
    return Slot<ProbeSocketTypeProc>(table, SockSlotProbeSocketType)(f, t, p);
  }
  // The first argument, 2, is the same family value that ResolvedAddress carries as kFamilyIpv4.
  int32_t Create() const { return Slot<CreateSocketProc>(table, SockSlotCreateSocket)(2, 1, 6); }
  // The length 16 is the size of ResolvedAddress, so address must point to a whole one, not just
  // its four address bytes.
  int32_t Connect(int32_t s, const void* address) const {
    return Slot<ConnectSocketProc>(table, SockSlotConnectSocket)(s, address, 16);
  }
  int32_t Send(int32_t s, const void* data, int32_t length) const {
    return Slot<SendSocketProc>(table, SockSlotSendSocket)(s, data, length, 0);
  }
  int32_t Receive(int32_t s, void* buffer, int32_t size) const {
    return Slot<ReceiveSocketProc>(table, SockSlotReceiveSocket)(s, buffer, size, 0, 0);
  }
  void Close(int32_t s) const { Slot<CloseSocketProc>(table, SockSlotCloseSocket)(s); }
  const char* AddressToName(const uint8_t* address4) const {
    return Slot<AddressToNameProc>(table, SockSlotAddressToName)(address4);
  }
  int32_t GetSystemSocket(int32_t s) const {
    return Slot<GetSystemSocketProc>(table, SockSlotGetSystemSocket)(s);
  }
  // Open reads ConnectionMode only after this returns, because the host may write it through mode;
  // a nonzero answer ends Open with that code.
  int32_t ApplyConnectionSettings(void* settings, uint32_t* mode, const HostProc* pathTable,
                                  void* tail) const {
    return Slot<ApplyConnectionSettingsProc>(table, SockSlotApplyConnectionSettings)(
        settings, mode, pathTable, tail, 0);
  }
  int32_t LastError() const {
    return Slot<GetLastSocketErrorProc>(table, SockSlotGetLastSocketError)();
  }
  // Here 0 means refusal, the reverse of ApplyConnectionSettings: Enumerate then answers 1304, and
  // asks only when OptionConnectionMode is set.
  int32_t PreEnumerationCheck() const {
    return Slot<PreEnumerationCheckProc>(table, SockSlotPreEnumerationCheck)();
  }
  // The host answers with a pointer, of which only null or not null is used.
  bool PreSelectionCheck() const {
    return Slot<PreSelectionCheckProc>(table, SockSlotPreSelectionCheck)() != nullptr;
  }
  void SubmitHostName(const char* name) const {
    Slot<SubmitHostNameProc>(table, SockSlotSubmitHostName)(name);
  }
  int32_t HostNameCheck() const { return Slot<HostNameCheckProc>(table, SockSlotHostNameCheck)(); }
};

// QDXOS
struct HostOs {
  const HostProc* table = nullptr;
  void Pause10ms() const { Slot<SleepMillisecondsProc>(table, OsSlotSleepMilliseconds)(10); }
};

// What the subsystems call out to; every procedure takes it by reference.
struct Services {
  // Both tables stay null until Open has bound all six libraries; a failed binding leaves them as
  // they were.
  HostSockets sockets;
  HostOs os;
  // Borrowed, and set by InitDriver, so it is usable before Open.
  const Platform* platform = nullptr;
};

}  // namespace xmlenum

#endif  // XMLENUM_HOST_HOST_H
