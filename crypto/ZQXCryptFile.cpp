// Reading, hashing and deleting files by name or descriptor.
#include "crypto/ZQXCryptFile.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include "crypto/ZQCryptLib.h"
#include "crypto/ZQCryptLog.h"
#include "crypto/ZQXCrypt.h"
#include "platform/codepage/CodePage.h"
#include "platform/core/Utf16.h"

namespace {

constexpr const char* kZqxSource = "ZQCrypt";
// Each read while hashing takes at most this many bytes, so a file of 20000 bytes goes to the hash
// as 8192, 8192 and 3616.
constexpr std::size_t kPiece = 8192;
// The digest is written into a stack buffer of this size; the copy handed out gets one byte more.
constexpr int kDigestBuffer = 128;

// A missing name is "path not found" when its folder is missing too.
bool folderExists(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  // The folder is everything before the last slash: "a/b.txt" checks "a", "/x" checks "/", and a
  // bare "x" checks the current folder.
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  struct stat st {};
  return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Any errno not listed here ends up as ZQX_E_WRONG_TYPE.
int mapError(int error) {
  switch (error) {
    case ENOENT: return ZQX_E_FILE_NOT_FOUND;
    case ENOTDIR:
    case ENAMETOOLONG: return ZQX_E_PATH_NOT_FOUND;
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ENONET: return ZQX_E_NET_PATH_NOT_FOUND;
    case ENOKEY:
    case EKEYEXPIRED:
    case EKEYREJECTED: return ZQX_E_LOGON_FAILURE;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case EBUSY: return ZQX_E_ACCESS_DENIED;
    default: return ZQX_E_WRONG_TYPE;
  }
}

// Reads until the end of the file or until length bytes are in; the count
// read, or -1 with errno set.
long readUpTo(int fd, unsigned char* buffer, std::size_t length) {
  std::size_t total = 0;
  while (total < length) {
    ssize_t n = ::read(fd, buffer + total, length - total);
    // An interrupted read is retried rather than reported, so a signal does not end the read
    // early.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
  }
  return static_cast<long>(total);
}

// Streams the descriptor into a new hash context piece by piece. On any failure the handle is
// freed here, and nothing is written to out.
int hashFile(int fd, std::uint32_t flags, unsigned char** out, int* outLength) {
  ZQXCryptHandle* h = nullptr;
  int rc = ZQXCrypt_HashInit(&h, flags);
  if (rc != 0) return rc;
  unsigned char piece[kPiece];
  for (;;) {
    ssize_t n = ::read(fd, piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      rc = mapError(errno);
      break;
    }
    if (n == 0) break;
    if ((rc = ZQXCrypt_HashUpdate(h, piece, static_cast<int>(n), 0)) != 0) break;
  }
  // The piece held file contents, so it is wiped before the stack frame is left, on success and on
  // failure alike.
  OPENSSL_cleanse(piece, sizeof piece);
  unsigned char digest[kDigestBuffer];
  ZQXCryptBlob blob{kDigestBuffer, digest};
  if (rc == 0) rc = ZQXCrypt_HashFinal(h, 0, &blob);  // frees the context on success
  if (rc != 0) {
    ZQXCrypt_FreeHandle(h);
    return rc;
  }
  // Only blob.length bytes are copied into the new buffer; the rest of it is left unset.
  auto* buffer = static_cast<unsigned char*>(ZQXCrypt_Malloc(kDigestBuffer + 1));
  if (buffer == nullptr) return ZQX_E_NO_MEMORY;
  std::memcpy(buffer, digest, static_cast<std::size_t>(blob.length));
  *out = buffer;
  *outLength = blob.length;
  return 0;
}

// The whole file. The buffer is sized from the file's size when reading
// starts; a file that grows meanwhile is cut there, one that shrinks hands
// out what is there.
int readWhole(int fd, unsigned char** out, int* outLength) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return mapError(errno);
  // An empty file, or one with no regular size, is refused rather than handed out as a zero-length
  // buffer.
  if (st.st_size <= 0) return ZQX_E_WRONG_TYPE;
  if (st.st_size > INT_MAX - 1) return ZQX_E_NO_MEMORY;  // the length is an int
  std::size_t size = static_cast<std::size_t>(st.st_size);
  auto* buffer = static_cast<unsigned char*>(ZQXCrypt_Malloc(size + 1));
  if (buffer == nullptr) return ZQX_E_NO_MEMORY;
  long got = readUpTo(fd, buffer, size);
  // A file that shrank to nothing after fstat reads zero bytes and is refused like an empty one.
  // The buffer is wiped before it is freed.
  if (got <= 0) {
    int rc = got < 0 ? mapError(errno) : ZQX_E_WRONG_TYPE;
    OPENSSL_cleanse(buffer, size + 1);
    ZQXCrypt_Free(buffer);
    return rc;
  }
  // got is at most size, so the closing zero byte always fits in the size + 1 bytes allocated.
  buffer[got] = 0;
  *out = buffer;
  *outLength = static_cast<int>(got);
  return 0;
}

// ANSI names are converted to the file system's UTF-8.
bool ansiToPath(const char* name, std::string* path) {
  // In strict mode a name that does not convert yields false, and callers report that as path not
  // found.
  auto wide = brix::codepage::toUtf16(brix::codepage::kAcp, name, brix::codepage::Mode::Strict);
  if (!wide) return false;
  *path = brix::utf16ToUtf8(*wide);
  return true;
}

int readAndHashPath(const std::string& path, std::uint32_t flags, void* ignored, unsigned char** out,
                    int* outLength) {
  // A failed open is not handled here: its fd of -1 goes on, and ZQXCrypt_ReadFileAndHash logs it
  // and maps its errno.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  int rc = ZQXCrypt_ReadFileAndHash(fd, flags, ignored, out, outLength);
  if (fd >= 0) {
    ::close(fd);
  } else if (rc == ZQX_E_FILE_NOT_FOUND && !folderExists(path)) {
    rc = ZQX_E_PATH_NOT_FOUND;  // the descriptor-level mapping cannot see the name
  }
  return rc;
}

int deletePath(const std::string& path) {
  // On success nothing else is checked; on failure errno from unlink is mapped the same way as for
  // reads.
  if (::unlink(path.c_str()) == 0) return 0;
  int rc = mapError(errno);
  return rc == ZQX_E_FILE_NOT_FOUND && !folderExists(path) ? ZQX_E_PATH_NOT_FOUND : rc;
}

}  // namespace

extern "C" {

int ZQXCrypt_ReadFileAndHash(int fd, std::uint32_t flags, void*, unsigned char** out, int* outLength) {
  // This check comes before the argument checks, so the errno from a failed open is read and
  // logged before any other call can change it.
  if (fd < 0) {
    int error = errno;
    ZQLogWrite(ZQX_LOG_LEVEL, "%s %d %s CreateFile:%X", kZqxSource, __LINE__, "ZQXCrypt_ReadFileAndHash",
               static_cast<unsigned>(error));
    return mapError(error);
  }
  if (out == nullptr || outLength == nullptr) return ZQX_E_INVALID_ARG;
  zqxCryptEnsureInit();
  // Any digest bit in flags selects hashing; with none set, the file's raw contents are returned.
  if ((flags & ZQX_DIGEST_MASK) != 0) return hashFile(fd, flags, out, outLength);
  return readWhole(fd, out, outLength);
}

int ZQXCrypt_ReadFileAndHashA(const char* fileName, std::uint32_t flags, void* ignored, unsigned char** out,
                              int* outLength) {
  // All three pointers are checked before the name is converted, so a null argument never reaches
  // the conversion.
  if (out == nullptr || outLength == nullptr || fileName == nullptr) return ZQX_E_INVALID_ARG;
  std::string path;
  if (!ansiToPath(fileName, &path)) return ZQX_E_PATH_NOT_FOUND;
  return readAndHashPath(path, flags, ignored, out, outLength);
}

int ZQXCrypt_ReadFileAndHashW(const char16_t* fileName, std::uint32_t flags, void* ignored, unsigned char** out,
                              int* outLength) {
  if (out == nullptr || outLength == nullptr || fileName == nullptr) return ZQX_E_INVALID_ARG;
  // UTF-16 names skip the code-page step and cannot fail conversion here.
  return readAndHashPath(brix::utf16ToUtf8(fileName), flags, ignored, out, outLength);
}

int ZQXCrypt_DeleteFileA(const char* fileName) {
  if (fileName == nullptr) return ZQX_E_INVALID_ARG;
  std::string path;
  if (!ansiToPath(fileName, &path)) return ZQX_E_PATH_NOT_FOUND;
  return deletePath(path);
}

int ZQXCrypt_DeleteFileW(const char16_t* fileName) {
  if (fileName == nullptr) return ZQX_E_INVALID_ARG;
  // As with the narrow form, a missing file in a missing folder reports path not found.
  return deletePath(brix::utf16ToUtf8(fileName));
}

}  // extern "C"
