// Inputs for the protocol tests in heap blocks of exactly their size, so that
// AddressSanitizer catches any read past the terminator.
#ifndef XMLENUM_TESTS_PROTOCOL_TEXT_SUPPORT_H
#define XMLENUM_TESTS_PROTOCOL_TEXT_SUPPORT_H

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace xmlenum::test {

struct FreeBlock {
  void operator()(char* p) const { std::free(p); }
};
using HeapText = std::unique_ptr<char[], FreeBlock>;

// The text and its NUL in a block of exactly that many bytes.
inline HeapText ExactText(const std::string& text) {
  char* p = static_cast<char*>(std::malloc(text.size() + 1));
  std::memcpy(p, text.c_str(), text.size() + 1);
  return HeapText(p);
}

// A block of exactly size bytes, filled with fill.
inline HeapText ExactBlock(size_t size, char fill = 'Z') {
  char* p = static_cast<char*>(std::malloc(size == 0 ? 1 : size));
  std::memset(p, fill, size == 0 ? 1 : size);
  return HeapText(p);
}

}  // namespace xmlenum::test

#endif  // XMLENUM_TESTS_PROTOCOL_TEXT_SUPPORT_H
