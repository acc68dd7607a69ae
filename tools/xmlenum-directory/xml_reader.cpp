// The request reader: strict enough to refuse broken documents, small enough to audit.
#include "xml_reader.h"

#include <cstddef>
#include <cstdint>

#include "encoding.h"

namespace xmlenum::directory {
namespace {

constexpr int kMaxDepth = 64;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool IsNameChar(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == ':' || c == '-' || c == '.' || byte >= 0x80;
}

std::string DeclaredEncoding(std::string_view document) {
  if (document.substr(0, 5) != "<?xml") return {};
  const size_t end = document.find("?>");
  if (end == std::string_view::npos) return {};
  const std::string_view declaration = document.substr(0, end);
  const size_t key = declaration.find("encoding");
  if (key == std::string_view::npos) return {};
  size_t pos = declaration.find_first_of("\"'", key);
  if (pos == std::string_view::npos) return {};
  const char quote = declaration[pos];
  const size_t close = declaration.find(quote, pos + 1);
  if (close == std::string_view::npos) return {};
  return std::string(declaration.substr(pos + 1, close - pos - 1));
}

std::string ToUtf8(std::string_view document) {
  const std::string encoding = DeclaredEncoding(document);
  const bool declaredUtf8 =
      encoding.empty() || EqualsIgnoreCase(encoding, "UTF-8") || EqualsIgnoreCase(encoding, "UTF8");
  if (declaredUtf8 && IsValidUtf8(document)) return std::string(document);
  // Everything else is read as the driver's 1252; its ISO-8859-1 label means that too.
  return Windows1252ToUtf8(document);
}

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool Document(XmlElement& root, std::string& error) {
    if (text_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
    bool sawDoctype = false;
    if (!Misc(&sawDoctype)) return Fail(error);
    if (!Peek('<')) return Fail(error, "no root element");
    if (!Element(root, 0)) return Fail(error);
    if (!Misc(nullptr)) return Fail(error);
    if (pos_ != text_.size()) return Fail(error, "content after the root element");
    return true;
  }

 private:
  bool Fail(std::string& error, const char* why = nullptr) {
    if (why != nullptr && reason_.empty()) reason_ = why;
    error = reason_ + " at offset " + std::to_string(pos_);
    return false;
  }
  bool Error(const char* why) {
    if (reason_.empty()) reason_ = why;
    return false;
  }
  bool Peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  bool StartsWith(std::string_view s) const { return text_.substr(pos_, s.size()) == s; }
  void SkipSpace() {
    while (pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
  }
  bool SkipPast(std::string_view terminator) {
    const size_t end = text_.find(terminator, pos_);
    if (end == std::string_view::npos) return Error("unterminated markup");
    pos_ = end + terminator.size();
    return true;
  }

  // White space, comments, processing instructions and (when doctype is given) one
  // DOCTYPE, outside the root element.
  bool Misc(bool* doctype) {
    for (;;) {
      SkipSpace();
      if (StartsWith("<?")) {
        if (!SkipPast("?>")) return false;
      } else if (StartsWith("<!--")) {
        if (!SkipPast("-->")) return false;
      } else if (StartsWith("<!DOCTYPE")) {
        if (doctype == nullptr || *doctype) return Error("misplaced DOCTYPE");
        *doctype = true;
        if (!Doctype()) return false;
      } else {
        return true;
      }
    }
  }

  bool Doctype() {
    int brackets = 0;
    char quote = 0;
    for (; pos_ < text_.size(); ++pos_) {
      const char c = text_[pos_];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '[') {
        ++brackets;
      } else if (c == ']') {
        --brackets;
      } else if (c == '>' && brackets <= 0) {
        ++pos_;
        return true;
      }
    }
    return Error("unterminated DOCTYPE");
  }

  bool Name(std::string& name) {
    const size_t start = pos_;
    while (pos_ < text_.size() && IsNameChar(text_[pos_])) ++pos_;
    if (pos_ == start) return Error("name expected");
    name.assign(text_.substr(start, pos_ - start));
    return true;
  }

  // Decodes the reference at pos_ ('&') into out.
  bool Reference(std::string& out) {
    const size_t end = text_.find(';', pos_);
    if (end == std::string_view::npos || end - pos_ > 12) return Error("bad reference");
    const std::string_view ref = text_.substr(pos_ + 1, end - pos_ - 1);
    pos_ = end + 1;
    static constexpr std::pair<std::string_view, char> kEntities[] = {
        {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
    for (const auto& entity : kEntities) {
      if (ref == entity.first) {
        out.push_back(entity.second);
        return true;
      }
    }
    if (ref.size() < 2 || ref[0] != '#') return Error("unknown entity");
    // Upper-case X too: the driver's own decoder takes both.
    const bool hex = ref[1] == 'x' || ref[1] == 'X';
    const std::string_view digits = ref.substr(hex ? 2 : 1);
    if (digits.empty()) return Error("bad character reference");
    uint32_t value = 0;
    for (char c : digits) {
      uint32_t digit = 0;
      if (c >= '0' && c <= '9') {
        digit = static_cast<uint32_t>(c - '0');
      } else if (hex && c >= 'a' && c <= 'f') {
        digit = static_cast<uint32_t>(c - 'a' + 10);
      } else if (hex && c >= 'A' && c <= 'F') {
        digit = static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return Error("bad character reference");
      }
      value = value * (hex ? 16u : 10u) + digit;
      if (value > 0x10FFFF) return Error("character reference out of range");
    }
    if (value == 0 || !AppendUtf8(value, out)) return Error("character reference out of range");
    return true;
  }

  bool Attributes(XmlElement& element) {
    for (;;) {
      const size_t before = pos_;
      SkipSpace();
      if (Peek('>') || StartsWith("/>")) return true;
      if (pos_ == before) return Error("space expected between attributes");
      std::string name;
      if (!Name(name)) return false;
      SkipSpace();
      if (!Peek('=')) return Error("'=' expected");
      ++pos_;
      SkipSpace();
      if (!Peek('"') && !Peek('\'')) return Error("quoted value expected");
      const char quote = text_[pos_++];
      std::string value;
      for (;;) {
        if (pos_ >= text_.size()) return Error("unterminated attribute value");
        const char c = text_[pos_];
        if (c == quote) break;
        if (c == '<') return Error("'<' in attribute value");
        if (c == '&') {
          if (!Reference(value)) return false;
        } else {
          value.push_back(c);
          ++pos_;
        }
      }
      ++pos_;
      for (const auto& attribute : element.attributes) {
        if (attribute.first == name) return Error("duplicate attribute");
      }
      element.attributes.emplace_back(std::move(name), std::move(value));
    }
  }

  bool Element(XmlElement& element, int depth) {
    if (depth >= kMaxDepth) return Error("elements nested too deeply");
    ++pos_;  // '<'
    if (!Name(element.name)) return false;
    if (!Attributes(element)) return false;
    if (StartsWith("/>")) {
      pos_ += 2;
      return true;
    }
    ++pos_;  // '>'
    for (;;) {
      if (pos_ >= text_.size()) return Error("unterminated element");
      if (StartsWith("</")) {
        pos_ += 2;
        std::string name;
        if (!Name(name)) return false;
        if (name != element.name) return Error("mismatched end tag");
        SkipSpace();
        if (!Peek('>')) return Error("'>' expected");
        ++pos_;
        return true;
      }
      if (StartsWith("<!--")) {
        if (!SkipPast("-->")) return false;
      } else if (StartsWith("<![CDATA[")) {
        const size_t start = pos_ + 9;
        const size_t end = text_.find("]]>", start);
        if (end == std::string_view::npos) return Error("unterminated CDATA");
        element.text.append(text_.substr(start, end - start));
        pos_ = end + 3;
      } else if (StartsWith("<?")) {
        if (!SkipPast("?>")) return false;
      } else if (Peek('<')) {
        element.children.emplace_back();
        if (!Element(element.children.back(), depth + 1)) return false;
      } else if (Peek('&')) {
        if (!Reference(element.text)) return false;
      } else {
        element.text.push_back(text_[pos_++]);
      }
    }
  }

  std::string_view text_;
  size_t pos_ = 0;
  std::string reason_;
};

}  // namespace

const std::string* XmlElement::Attribute(std::string_view attributeName) const {
  for (const auto& attribute : attributes) {
    if (attribute.first == attributeName) return &attribute.second;
  }
  return nullptr;
}

const XmlElement* XmlElement::Child(std::string_view childName) const {
  for (const auto& child : children) {
    if (child.name == childName) return &child;
  }
  return nullptr;
}

bool ParseXmlDocument(std::string_view document, XmlElement& root, std::string& error) {
  root = XmlElement{};
  const std::string text = ToUtf8(document);
  Reader reader(text);
  return reader.Document(root, error);
}

}  // namespace xmlenum::directory
