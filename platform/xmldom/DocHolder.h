#pragma once
// Internal: the owner of one libxml2 tree and of the nodes detached from it.
#include <libxml/tree.h>

#include <memory>
#include <set>
#include <string>

namespace brix::xmldom {

struct DocHolder {
  DocHolder() = default;
  DocHolder(const DocHolder&) = delete;
  DocHolder& operator=(const DocHolder&) = delete;
  ~DocHolder();

  // Keeps an unlinked node (created, removed or moved away) until the tree
  // goes, since handles may still point into it.
  void keepDetached(xmlNodePtr node) { detached.insert(node); }

  xmlDocPtr doc = nullptr;
  std::set<xmlNodePtr> detached;
  // The source's XML declaration as written ("" when it had none).
  std::string declaration;
  // Cleared once an element is appended whose namespaces, or those of an
  // element below it, come from the calls that made and placed it but
  // would not come back from its written text.
  bool readsBackAlike = true;
};

// What every copy of a DomDocument shares: the tree in use now.
struct DocBox {
  std::shared_ptr<DocHolder> holder;
};

std::shared_ptr<DocHolder> newHolder();

}  // namespace brix::xmldom
