// Open and Close: binding the host's libraries, taking the configuration, starting the
// socket system and the server list, and giving all of it back.
#include <cstring>

#include "driver/driver.h"
#include "xmlenum/result_codes.h"

namespace xmlenum {

// Open binds every library or fails without going further: a driver missing any of
// them could only fail later in a harder way.
uint32_t Open(Driver& d, const OpenParameters* parameters, uint16_t* size) {
  *size = sizeof(OpenParameters);
  if (d.data.Opened == 1) return ResultAlreadyOpen;

  if (d.hostServices == nullptr || BindLibraries(d.hostServices, d.libraries) >= 0) {
    return ResultFailed;
  }
  d.services.sockets.table = d.libraries.tables[LibAsock];
  d.services.os.table = d.libraries.tables[LibOs];

  std::memcpy(d.primaryName, parameters->PrimaryServer, kEntrySize);
  if (parameters->ServerListData != nullptr) {
    SetServerEntries(d.servers, parameters->ServerListData);
  }
  SetReceiveTimeout(d.connection, parameters->ReceiveTimeout);

  // The host lends the record and writes through these places; the record is its own.
  auto* host = const_cast<OpenParameters*>(parameters);
  const int32_t applied = d.services.sockets.ApplyConnectionSettings(
      host->ConnectionSettings, &host->ConnectionMode, d.libraries.tables[LibPath],
      host->ConnectionSettingsTail);
  if (applied != 0) return static_cast<uint32_t>(applied);

  uint32_t flags = d.data.OptionFlags & ~static_cast<uint32_t>(OptionDnsAddresses);
  if ((parameters->PreferDnsAddresses & 1u) != 0) flags |= OptionDnsAddresses;
  if (parameters->ConnectionMode != 0) {
    flags |= OptionConnectionMode;
    const char* text = parameters->ConnectionModeText;
    if (text[0] == '\0' || (text[0] == '*' && text[1] == '\0')) flags |= OptionDnsAddresses;
  }
  d.data.OptionFlags = flags;

  const uint32_t result = StartUp(d);
  if (result == ResultOk) d.data.Opened = 1;
  return result;
}

uint32_t StartUp(Driver& d) {
  const Platform& platform = *d.services.platform;
  OsVersion version{};
  if (platform.GetVersion(&version) != 0) {
    SetWindows95(d.connection, version.platformId == 1 && version.major == 4 && version.minor == 0);
  }
  if (platform.StartSockets() != 0) return ResultOpenNoSocket;
  if (!ResetSocket(d.connection, d.services).ok()) {
    return d.services.sockets.ProbeSocketType(2, 2, 17) != 0 ? ResultOpenSocketRefused
                                                             : ResultOpenNoSocket;
  }
  ClearResolvedAddresses(d.servers);
  SetSkipNegotiation(d.selection, true);
  if (d.primaryName[0] == '\0') return ResultOk;
  SetPrimaryEntry(d.servers, d.primaryName);
  bool negotiate = false;
  const Code result = PrepareServerList(d.servers, negotiate, platform);
  if (negotiate) SetSkipNegotiation(d.selection, false);
  // Open answers its own codes; running out of memory is the only failure here.
  return result.ok() ? uint32_t{ResultOk} : uint32_t{ResultOpenNoMemory};
}

uint32_t Close(Driver& d) {
  ShutDown(d);
  d.data.Opened = 0;
  return ResultOk;
}

void ShutDown(Driver& d) {
  CloseConnection(d.connection, d.services);
  ForgetNegotiation(d.selection);
  ReleaseAddressArrays(d.servers, *d.services.platform);
  d.services.platform->StopSockets();
}

}  // namespace xmlenum
