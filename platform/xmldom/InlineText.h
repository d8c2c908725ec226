#pragma once
// Plain-text internal entities joined into the text around them. An
// internal entity whose value is plain text, referenced in content, is
// handed to the parser as the predefined ones are: as text that joins the
// text around it. libxml2 would otherwise join each use to the text before
// it by measuring and reallocating that whole text, so that a text of many
// uses costs the square of their number. Values with markup, references or
// a carriage return (which the parser of the value would normalise) take
// libxml2's own way, and so does an empty value (which adds no text node).
#include <libxml/entities.h>
#include <libxml/parser.h>

#include <unordered_map>

namespace brix::xmldom {

// The stand-ins of one parse on this thread, while it lives: installs
// itself over the handler's entity lookup (which it calls first).
class InlineText {
 public:
  explicit InlineText(xmlSAXHandler& sax);
  ~InlineText();
  InlineText(const InlineText&) = delete;
  InlineText& operator=(const InlineText&) = delete;

 private:
  static xmlEntityPtr getEntity(void* ctx, const xmlChar* name);
  xmlEntityPtr standIn(void* ctx, xmlEntityPtr entity);

  getEntitySAXFunc lookup_;
  // The stand-in of each plain-text entity, by entity.
  std::unordered_map<xmlEntityPtr, xmlEntity> standIns_;
};

}  // namespace brix::xmldom
