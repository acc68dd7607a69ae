// A whole driver over the fakes, opened with a configuration a test writes, and the
// directory-service answers the selection and enumeration tests play.
#ifndef XMLENUM_TESTS_SUPPORT_DRIVER_FIXTURE_H
#define XMLENUM_TESTS_SUPPORT_DRIVER_FIXTURE_H

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "support/fakes.h"
#include "xmlenum/boundary.h"

namespace xmlenum::test {

// Builds the XML bodies that tests script as server answers, and keeps a driver wired to the fakes
// for the length of one test. A test calls Configure, then OpenDriver, then Run or
// EnumerateServers. Results left in an EnumRequest go back through Free before the fixture ends,
// because its destructor closes the driver and expects no live heap blocks.
inline std::string ServiceDocument(const std::string& inner, const char* version = "1.1") {
  return std::string("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n") +
         "<!DOCTYPE TarvoProtocol SYSTEM \"Tarvo.dtd\">\r\n<TarvoProtocol version=\"" + version +
         "\">" + inner + "</TarvoProtocol>\r\n";
}
inline std::string AcceptBody(const std::string& type = "no-change",
                              const std::string& content = "") {
  return ServiceDocument("<ResponseProtocol><ServerAddress addresstype=\"" + type + "\">" +
                         content + "</ServerAddress></ResponseProtocol>");
}
inline std::string MismatchBody() { return ServiceDocument("<ErrorId>version-mismatch</ErrorId>"); }
inline std::string NeitherBody() { return ServiceDocument("<ResponseNothing />"); }
inline std::string ServersBody(std::initializer_list<const char*> names) {
  std::string items;
  for (const char* n : names)
    items += std::string("<ServerData><ServerName>") + n + "</ServerName></ServerData>";
  return ServiceDocument("<ResponseServerData>" + items + "</ResponseServerData>");
}
// Head and body form one event, so a single receive with a large enough buffer gets both.
inline Answer Ok(const std::string& body) { return {Data(HttpOk(body))}; }

// The entries of the NameList an enumeration handed over, joined by "|".
inline std::string JoinedNames(const EnumRequest& r) {
  std::string out;
  // Entries are NUL-terminated and an empty one ends the list: "a\0b\0\0" gives "a|b", and a null
  // Result gives "".
  for (const char* p = r.Result; p != nullptr && *p != '\0'; p += std::strlen(p) + 1) {
    if (!out.empty()) out += "|";
    out += p;
  }
  return out;
}

class DriverFixture : public ::testing::Test {
 protected:
  DriverFixture() {
    InitDriver(d, host.platform.Get());
    d.hostServices = host.binder.Table();
    std::memset(&params, 0, sizeof params);
    // The zero fill also supplies the terminators: Configure copies at most kEntrySize - 1 bytes,
    // so the last byte of each entry stays NUL.
    std::memset(primary, 0, sizeof primary);
    std::memset(list, 0, sizeof list);
    params.PrimaryServer = primary;
    params.ServerListData = &list[0][0];
    params.ReceiveTimeout = 200;
  }
  ~DriverFixture() override {
    // Close runs before the count so that blocks the driver still holds are returned first.
    Close(d);
    EXPECT_EQ(host.platform.liveBlocks, 0) << "the driver leaked heap blocks";
  }

  // Entry 0 becomes the primary name, the others fill the list behind it.
  void Configure(std::initializer_list<const char*> entries) {
    int i = 0;
    for (const char* e : entries) {
      // Entry 0 goes into both places: {"a", "b"} gives primary "a", list[0] "a" and list[1] "b".
      // Callers pass at most kServerEntries names.
      if (i == 0) std::strncpy(primary, e, kEntrySize - 1);
      std::strncpy(list[i], e, kEntrySize - 1);
      ++i;
    }
  }
  uint32_t OpenDriver() {
    uint16_t size = 0;
    return Open(d, &params, &size);
  }
  uint32_t Run(EnumRequest& r, uint16_t kind = EnumKindServerOrApp, uint8_t flags = 0) {
    r.Kind = kind;
    r.Flags = flags;
    uint16_t size = 0;
    const uint32_t result = Enumerate(d, &r, &size);
    // The size is expected on failed enumerations too, not just on successful ones.
    EXPECT_EQ(size, sizeof(EnumRequest));
    return result;
  }
  static std::string Names(const EnumRequest& r) { return JoinedNames(r); }
  void Free(EnumRequest& r) {
    // Released through the platform that counts live blocks; clearing the pointer keeps a second
    // Free from releasing the block again.
    host.platform.Get().Release(r.Result);
    r.Result = nullptr;
  }
  // A successful enumeration of the server list; its names.
  std::string EnumerateServers() {
    EnumRequest r{};
    const uint32_t result = Run(r);
    EXPECT_EQ(result, 0u);
    if (result != 0) return "";
    std::string names = Names(r);
    Free(r);
    return names;
  }
  ResolvedAddress At(const char* dotted, uint16_t port) const {
    ResolvedAddress a{};
    a.family = kFamilyIpv4;
    SetPort(a, port);
    SetAddress(a, Ipv4(dotted));
    return a;
  }
  static std::string Key(const ResolvedAddress& a) { return AddressKey(&a); }

  // Declared before the driver, so the fakes are destroyed after it.
  FakeHost host;
  Driver d;
  OpenParameters params;
  char primary[kEntrySize];
  char list[kServerEntries][kEntrySize];
};

}  // namespace xmlenum::test

#endif  // XMLENUM_TESTS_SUPPORT_DRIVER_FIXTURE_H
