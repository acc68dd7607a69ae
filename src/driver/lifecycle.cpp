// Open and Close (placeholder until the lifecycle lands).
#include "driver/driver.h"
#include "xmlenum/result_codes.h"

namespace xmlenum {

uint32_t Open(Driver& d, const OpenParameters*, uint16_t* size) {
  *size = sizeof(OpenParameters);
  if (d.data.Opened == 1) return ResultAlreadyOpen;
  d.data.Opened = 1;
  return ResultOk;
}

uint32_t Close(Driver& d) {
  d.data.Opened = 0;
  return ResultOk;
}

}  // namespace xmlenum
