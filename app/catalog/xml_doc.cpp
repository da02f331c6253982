#include "app/catalog/xml_doc.h"

// The amplification limits are declared only for a DTD-capable expat (Debian's is).
#define XML_DTD
#include <expat.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "app/base/text.h"

namespace kelvane {
namespace {

constexpr char kSeparator = '\x01';

// Internal entities may expand the text to this many times the document's own bytes, once
// the expansions pass the threshold; entity bombs end there.
constexpr float kMaxAmplification = 4.0F;
constexpr unsigned long long kAmplificationThreshold = 4ULL << 20;

struct ParserDeleter {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};
using Parser = std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserDeleter>;

// First pass: only the encoding named by the XML declaration, if there is one.
struct Declared {
  XML_Parser parser = nullptr;
  std::optional<std::string> encoding;
};

void onDeclaration(void* user, const XML_Char*, const XML_Char* encoding, int) {
  auto* d = static_cast<Declared*>(user);
  if (encoding != nullptr) d->encoding = encoding;
  XML_StopParser(d->parser, XML_FALSE);
}
void onFirstElement(void* user, const XML_Char*, const XML_Char**) {
  XML_StopParser(static_cast<Declared*>(user)->parser, XML_FALSE);
}

std::optional<std::string> declaredEncoding(std::string_view document) {
  Declared d;
  Parser p(XML_ParserCreate(nullptr));
  if (!p) return std::nullopt;
  d.parser = p.get();
  XML_SetUserData(p.get(), &d);
  XML_SetXmlDeclHandler(p.get(), onDeclaration);
  XML_SetStartElementHandler(p.get(), onFirstElement);
  // The declaration sits in the first bytes; a short prefix is enough.
  const std::string_view head = document.substr(0, 4096);
  XML_Parse(p.get(), head.data(), static_cast<int>(head.size()), XML_FALSE);
  return d.encoding;
}

struct Reader {
  XML_Parser parser = nullptr;
  XmlHandler* handler = nullptr;
  std::optional<Error> failure;
  int depth = 0;
  bool rootClosed = false;  // what follows the root element is not read

  void fail(const std::string& what) {
    if (failure) return;
    failure = Error{ErrorKind::invalid,
                    "XML syntax error on line " + std::to_string(XML_GetCurrentLineNumber(parser)) +
                        ": " + what,
                    {}};
    XML_StopParser(parser, XML_FALSE);
  }
};

void onStart(void* user, const XML_Char* name, const XML_Char** attributes) {
  auto* r = static_cast<Reader*>(user);
  ++r->depth;
  const std::string_view full(name);
  const auto cut = full.find(kSeparator);
  if (cut == std::string_view::npos) {
    r->handler->startElement({}, full, attributes);
  } else {
    r->handler->startElement(full.substr(0, cut), full.substr(cut + 1), attributes);
  }
}
void onEnd(void* user, const XML_Char*) {
  auto* r = static_cast<Reader*>(user);
  r->handler->endElement();
  if (--r->depth == 0) {
    r->rootClosed = true;
    XML_StopParser(r->parser, XML_FALSE);
  }
}
void onText(void* user, const XML_Char* s, int length) {
  static_cast<Reader*>(user)->handler->text(std::string_view(s, static_cast<std::size_t>(length)));
}
// Internal entities are read (within the amplification limits); nothing is ever loaded
// from outside the document.
void onEntityDeclaration(void* user, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                         const XML_Char* systemId, const XML_Char*, const XML_Char*) {
  if (systemId != nullptr) static_cast<Reader*>(user)->fail("external entities are not accepted");
}
void onSkippedEntity(void* user, const XML_Char*, int) {
  static_cast<Reader*>(user)->fail("undefined entity");
}

}  // namespace

std::string_view attributeLocalName(std::string_view name) {
  const auto cut = name.find(kSeparator);
  return cut == std::string_view::npos ? name : name.substr(cut + 1);
}

std::string_view attributeValue(const char** attributes, std::string_view local) {
  std::string_view found;
  for (const char** a = attributes; a != nullptr && a[0] != nullptr; a += 2) {
    if (attributeLocalName(a[0]) == local) found = a[1];
  }
  return found;
}

// White space and byte-order marks before the declaration, which feeds carry and expat
// would refuse there.
std::string_view leadingJunkRemoved(std::string_view document) {
  while (true) {
    if (document.starts_with("\xEF\xBB\xBF")) {
      document.remove_prefix(3);
    } else if (!document.empty() && (document[0] == ' ' || document[0] == '\t' ||
                                     document[0] == '\r' || document[0] == '\n')) {
      document.remove_prefix(1);
    } else {
      return document;
    }
  }
}

Status readXML(std::string_view document, const XmlOptions& options, XmlHandler& handler) {
  document = leadingJunkRemoved(document);
  const char* charset = "UTF-8";
  if (const auto declared = declaredEncoding(document)) {
    const std::string name = lowerASCII(*declared);
    if (name == "utf-8") {
      charset = "UTF-8";
    } else if (options.allowLatin1 && (name == "iso-8859-1" || name == "latin1")) {
      charset = "ISO-8859-1";
    } else {
      return invalid(options.unsupportedCharset);
    }
  }
  // The charset given here overrides the declaration; a byte-order mark for UTF-16 is then
  // simply malformed input.
  Parser p(XML_ParserCreateNS(charset, kSeparator));
  if (!p) return internal("sem memória para o leitor XML");
  Reader r;
  r.parser = p.get();
  r.handler = &handler;
  XML_SetUserData(p.get(), &r);
  XML_SetElementHandler(p.get(), onStart, onEnd);
  XML_SetCharacterDataHandler(p.get(), onText);
  XML_SetEntityDeclHandler(p.get(), onEntityDeclaration);
  XML_SetSkippedEntityHandler(p.get(), onSkippedEntity);
  XML_SetParamEntityParsing(p.get(), XML_PARAM_ENTITY_PARSING_NEVER);
  if (!XML_SetBillionLaughsAttackProtectionMaximumAmplification(p.get(), kMaxAmplification) ||
      !XML_SetBillionLaughsAttackProtectionActivationThreshold(p.get(), kAmplificationThreshold)) {
    return internal("leitor XML sem proteção contra expansão de entidades");
  }

  // expat takes int lengths, so a larger document goes in slices; a feed (16 MiB at most)
  // goes in one call, which parses fastest.
  constexpr std::size_t kSlice = std::size_t{64} << 20;
  std::size_t offset = 0;
  do {
    const std::size_t n = std::min(kSlice, document.size() - offset);
    const bool last = offset + n == document.size();
    if (XML_Parse(p.get(), document.data() + offset, static_cast<int>(n),
                  last ? XML_TRUE : XML_FALSE) != XML_STATUS_OK) {
      if (r.rootClosed && !r.failure) return {};
      if (r.failure) return std::unexpected(*r.failure);
      return invalid("XML syntax error on line " +
                     std::to_string(XML_GetCurrentLineNumber(p.get())) + ": " +
                     XML_ErrorString(XML_GetErrorCode(p.get())));
    }
    offset += n;
  } while (offset < document.size());
  if (r.failure) return std::unexpected(*r.failure);
  return {};
}

// XML escaping for text and attribute values. Characters XML cannot carry at all become
// U+FFFD; tab and line breaks are written as references so attributes keep them.
std::string xmlEscape(std::string_view raw) {
  const std::string text = toValidUTF8(raw);
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\t':
        out += "&#x9;";
        break;
      case '\n':
        out += "&#xA;";
        break;
      case '\r':
        out += "&#xD;";
        break;
      default:
        if (c < 0x20) {
          out += "\xEF\xBF\xBD";
        } else {
          out += ch;
        }
    }
  }
  // U+FFFE and U+FFFF are not XML characters either.
  for (const std::string_view bad : {"\xEF\xBF\xBE", "\xEF\xBF\xBF"}) {
    for (std::size_t at = out.find(bad); at != std::string::npos; at = out.find(bad, at + 3)) {
      out.replace(at, 3, "\xEF\xBF\xBD");
    }
  }
  return out;
}

}  // namespace kelvane
