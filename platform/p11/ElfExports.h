#pragma once
// Reads a shared object's dynamic symbol table without loading it, so a
// file can be checked before any of its code (constructors included) runs.
#include <string>
#include <string_view>
#include <vector>

namespace brix::p11 {

enum class ElfCheck {
  Ok,
  NotLoadable,     // unreadable, not an ELF shared object, or for another machine
  MissingExports,  // a shared object for this machine lacking some names
};

// Checks that `path` is an ELF shared object for the machine we run on and
// that it defines every name of `required` as an exported symbol. The
// missing names are returned through `missing`.
ElfCheck checkElfExports(const std::string& path, const std::vector<std::string_view>& required,
                         std::vector<std::string>* missing = nullptr);

// The same check over a file image in memory (the parser itself).
ElfCheck checkElfImage(const unsigned char* image, std::size_t size,
                       const std::vector<std::string_view>& required,
                       std::vector<std::string>* missing = nullptr);

}  // namespace brix::p11
