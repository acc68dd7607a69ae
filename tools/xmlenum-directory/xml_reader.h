// A small XML reader for the requests the service receives: elements, attributes and
// text, with references decoded and everything returned as UTF-8.
#ifndef XMLENUM_DIRECTORY_XML_READER_H
#define XMLENUM_DIRECTORY_XML_READER_H

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace xmlenum::directory {

struct XmlElement {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::vector<XmlElement> children;
  std::string text;  // the element's own character data, concatenated

  const std::string* Attribute(std::string_view attributeName) const;
  const XmlElement* Child(std::string_view childName) const;
};

// Parses a whole document. The bytes are read in the encoding the declaration names
// (ISO-8859-1 and Windows-1252 as 1252; UTF-8, or no declaration, as UTF-8 when valid
// and as 1252 otherwise). Answers false with a reason on malformed input.
bool ParseXmlDocument(std::string_view document, XmlElement& root, std::string& error);

}  // namespace xmlenum::directory

#endif  // XMLENUM_DIRECTORY_XML_READER_H
