// The XML front end shared by the RSS and OPML readers: expat with namespace processing,
// UTF-8 (and, where allowed, Latin-1) documents only. Internal entity declarations are read
// within expat's amplification limits (entity bombs fail); external entities and
// undeclared entities are refused. Lenient where feeds are harmlessly sloppy: white space
// or byte-order marks before the declaration, and anything after the root element.
// Stateless; each call builds its own parser, so calls may run concurrently.
#pragma once

#include <string>
#include <string_view>

#include "app/base/error.h"

namespace kelvane {

// Receives the document as it is read. Names arrive split into namespace URI (empty when
// none) and local name; text arrives in pieces, CDATA included, always as UTF-8.
class XmlHandler {
 public:
  virtual ~XmlHandler() = default;
  // `attributes` alternates names ("uri\x01local" or "local") and values, ending in null.
  virtual void startElement(std::string_view ns, std::string_view local,
                            const char** attributes) = 0;
  virtual void endElement() = 0;
  virtual void text(std::string_view piece) = 0;
};

// The local name of an attribute name as XmlHandler receives it.
[[nodiscard]] std::string_view attributeLocalName(std::string_view name);
// The value of the last attribute whose local name is `local`, or "".
[[nodiscard]] std::string_view attributeValue(const char** attributes, std::string_view local);

struct XmlOptions {
  bool allowLatin1 = false;        // also read documents declaring iso-8859-1 or latin1
  std::string unsupportedCharset;  // the error for any other declared encoding
};

// Reads `document` into `handler`. Syntax errors carry expat's text and line
// ("XML syntax error on line 3: undefined entity"), kind invalid.
[[nodiscard]] Status readXML(std::string_view document, const XmlOptions& options,
                             XmlHandler& handler);

// Text made safe for XML content and attribute values: the five markup characters and tab
// and line breaks as references, other characters XML cannot carry as U+FFFD.
[[nodiscard]] std::string xmlEscape(std::string_view raw);

}  // namespace kelvane
