// Enumerate: the host's check, server selection, the exchange, and every outcome
// turned into the host's result code.
#include "driver/driver.h"
#include "protocol/name_exchange.h"
#include "protocol/service_errors.h"
#include "xmlenum/result_codes.h"

namespace xmlenum {

uint32_t Enumerate(Driver& d, EnumRequest* request, uint16_t* size) {
  const uint32_t options = d.data.OptionFlags & (OptionConnectionMode | OptionDnsAddresses);
  if ((options & OptionConnectionMode) != 0 && d.services.sockets.PreEnumerationCheck() == 0) {
    return MapResultCode(kCodeEnumerationRefused, 0);
  }
  *size = sizeof(EnumRequest);

  SelectionContext cx{d.selection, d.servers, d.connection, d.services};
  ResolvedAddress address{};
  Code code = SelectServer(cx, options, &address);
  if (code.ok()) {
    code =
        NameExchange(d.connection, d.services, ProtocolVersionOf(d.selection), *request, address);
    if (code.ok()) return MapResultCode(code, 0);
  }

  const uint32_t mapped = MapResultCode(code, FirstSocketError(d.connection));
  if (mapped != ResultBufferTooSmall) request->ResultLength = 0;
  if (request->Result != nullptr) request->Result[0] = '\0';
  return mapped;
}

}  // namespace xmlenum
