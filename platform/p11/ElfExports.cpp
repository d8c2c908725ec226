/*
 * Checks, without loading a file, that it is a 64-bit little-endian ELF shared object for the
 * machine this code was built for, and that its dynamic symbol tables export every required name.
 * checkElfExports maps the file read-only through MappedFile and passes the mapping to
 * checkElfImage, which does all the parsing. Every header, section and symbol is first
 * bounds-checked with inside and then copied out with memcpy, so a truncated or unaligned image is
 * never read past its end. The result separates an image that cannot be loaded from one that only
 * lacks names; `missing` is cleared first and then filled in the order of `required`.
 */
#include "platform/p11/ElfExports.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace brix::p11 {
namespace {

#if defined(__x86_64__)
// The machine is fixed at compile time, so only images for the architecture this code was built
// for pass; any other target fails to build.
constexpr Elf64_Half kMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr Elf64_Half kMachine = EM_AARCH64;
#else
#error "unsupported machine"
#endif

// Checks that length bytes starting at offset fit inside size bytes. The test is written as length
// <= size - offset, after offset <= size, so the sum cannot overflow: with size 100, offset 90 and
// length 20, it tests 20 <= 10, which is false.
bool inside(std::size_t size, std::uint64_t offset, std::uint64_t length) {
  return offset <= size && length <= size - offset;
}

// A mapped file, unmapped and closed on every path.
class MappedFile {
 public:
  // On any failure data_ stays null and size_ stays 0. A non-regular or empty file is refused
  // before mmap, because a zero-length mapping cannot be made.
  explicit MappedFile(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd_ < 0) return;
    struct stat st{};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return;
    size_ = static_cast<std::size_t>(st.st_size);
    void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
    if (p == MAP_FAILED) {
      // Reset so that a null data_ always comes with a zero size_.
      size_ = 0;
      return;
    }
    data_ = static_cast<const unsigned char*>(p);
  }
  // Frees whichever of the mapping and the descriptor was obtained, so a half-built object also
  // cleans up.
  ~MappedFile() {
    if (data_ != nullptr) ::munmap(const_cast<unsigned char*>(data_), size_);
    if (fd_ >= 0) ::close(fd_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  const unsigned char* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  int fd_ = -1;
  const unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace

ElfCheck checkElfImage(const unsigned char* image, std::size_t size,
                       const std::vector<std::string_view>& required, std::vector<std::string>* missing) {
  if (missing != nullptr) missing->clear();
  if (image == nullptr || size < sizeof(Elf64_Ehdr)) return ElfCheck::NotLoadable;
  Elf64_Ehdr eh;
  std::memcpy(&eh, image, sizeof eh);
  // Only 64-bit little-endian ET_DYN images for kMachine pass; ET_EXEC executables and other
  // classes are refused.
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_type != ET_DYN || eh.e_machine != kMachine) {
    return ElfCheck::NotLoadable;
  }
  // The entry size must equal Elf64_Shdr so that the stride used by the section lambda is right.
  // The product is taken in 64 bits, and at most 65535 entries of 64 bytes cannot overflow it.
  if (eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shnum == 0 ||
      !inside(size, eh.e_shoff, static_cast<std::uint64_t>(eh.e_shnum) * sizeof(Elf64_Shdr))) {
    return ElfCheck::NotLoadable;
  }
  // Copies section header i. It is only called with i below e_shnum, which the check above keeps
  // inside the image.
  auto section = [&](std::size_t i) {
    Elf64_Shdr sh;
    std::memcpy(&sh, image + eh.e_shoff + i * sizeof(Elf64_Shdr), sizeof sh);
    return sh;
  };

  // One flag per entry of required. Duplicate entries are each marked by the same symbol.
  std::vector<bool> found(required.size(), false);
  bool sawDynsym = false;
  // Every SHT_DYNSYM section is scanned, not only the first. A malformed one fails the whole check
  // instead of being skipped.
  for (std::size_t i = 0; i < eh.e_shnum; ++i) {
    const Elf64_Shdr sym = section(i);
    if (sym.sh_type != SHT_DYNSYM) continue;
    if (sym.sh_entsize != sizeof(Elf64_Sym) || sym.sh_link >= eh.e_shnum ||
        !inside(size, sym.sh_offset, sym.sh_size)) {
      return ElfCheck::NotLoadable;
    }
    // sh_link names the section holding this table's names; it was checked to be below e_shnum
    // before being used.
    const Elf64_Shdr str = section(sym.sh_link);
    if (str.sh_type != SHT_STRTAB || !inside(size, str.sh_offset, str.sh_size)) return ElfCheck::NotLoadable;
    sawDynsym = true;
    const char* strings = reinterpret_cast<const char*>(image + str.sh_offset);
    // Integer division drops a trailing partial entry, and sh_size was bounded by inside, so every
    // read stays in the image.
    const std::size_t count = sym.sh_size / sizeof(Elf64_Sym);
    for (std::size_t k = 0; k < count; ++k) {
      Elf64_Sym s;
      std::memcpy(&s, image + sym.sh_offset + k * sizeof(Elf64_Sym), sizeof s);
      const unsigned bind = ELF64_ST_BIND(s.st_info);
      const unsigned vis = ELF64_ST_VISIBILITY(s.st_other);
      // Skips imports (undefined), local symbols, hidden and internal ones, and any name offset
      // outside the string table.
      if (s.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK) ||
          (vis != STV_DEFAULT && vis != STV_PROTECTED) || s.st_name >= str.sh_size) {
        continue;
      }
      const char* name = strings + s.st_name;
      // room is at least 1 because st_name < sh_size. strnlen is bounded by it, so an unterminated
      // last name cannot be read past the table.
      const std::size_t room = str.sh_size - s.st_name;
      const std::size_t len = ::strnlen(name, room);
      if (len == room) continue;  // not terminated inside the table
      const std::string_view n(name, len);
      for (std::size_t r = 0; r < required.size(); ++r) {
        if (!found[r] && required[r] == n) found[r] = true;
      }
    }
  }
  // An image without a dynamic symbol table counts as not loadable, even when required is empty.
  if (!sawDynsym) return ElfCheck::NotLoadable;
  bool all = true;
  for (std::size_t r = 0; r < required.size(); ++r) {
    if (found[r]) continue;
    all = false;
    if (missing != nullptr) missing->emplace_back(required[r]);
  }
  return all ? ElfCheck::Ok : ElfCheck::MissingExports;
}

ElfCheck checkElfExports(const std::string& path, const std::vector<std::string_view>& required,
                         std::vector<std::string>* missing) {
  // Cleared here too, because the mapping can fail before checkElfImage runs.
  if (missing != nullptr) missing->clear();
  MappedFile file(path);
  if (file.data() == nullptr) return ElfCheck::NotLoadable;
  return checkElfImage(file.data(), file.size(), required, missing);
}

}  // namespace brix::p11
