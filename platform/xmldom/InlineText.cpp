#include "platform/xmldom/InlineText.h"

#include <libxml/parserInternals.h>

#include <cstring>

namespace brix::xmldom {
namespace {

thread_local InlineText* tInline = nullptr;

}  // namespace

InlineText::InlineText(xmlSAXHandler& sax) : lookup_(sax.getEntity) {
  sax.getEntity = getEntity;
  tInline = this;
}

InlineText::~InlineText() { tInline = nullptr; }

xmlEntityPtr InlineText::getEntity(void* ctx, const xmlChar* name) {
  InlineText* self = tInline;
  if (self == nullptr || self->lookup_ == nullptr) return nullptr;
  return self->standIn(ctx, self->lookup_(ctx, name));
}

xmlEntityPtr InlineText::standIn(void* ctx, xmlEntityPtr entity) {
  const auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
  if (entity == nullptr || entity->etype != XML_INTERNAL_GENERAL_ENTITY || entity->content == nullptr ||
      entity->content[0] == 0 || ctxt->instate != XML_PARSER_CONTENT)
    return entity;
  for (const xmlChar* c = entity->content; *c != 0; ++c)
    if (*c == '&' || *c == '<' || *c == '\r' || *c == ']') return entity;
  auto [it, added] = standIns_.try_emplace(entity);
  if (added) {
    xmlEntity& text = it->second;
    std::memset(&text, 0, sizeof text);
    text.type = XML_ENTITY_DECL;
    text.name = entity->name;
    text.etype = XML_INTERNAL_PREDEFINED_ENTITY;
    text.content = entity->content;
    text.length = entity->length;
  }
  return &it->second;
}

}  // namespace brix::xmldom
