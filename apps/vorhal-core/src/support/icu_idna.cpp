/*
 * Converts a UTF-8 domain name to its ASCII form with an ICU library opened at run time. The first
 * conversion loads the library, looks up two functions and opens one processor; a function-local
 * static keeps the result, which later conversions share. Each conversion then gives ICU an output
 * buffer and tries once more if the result did not fit. A failed load and a refused domain look
 * the same to the caller.
 */
#include "support/icu_idna.h"

#include <dlfcn.h>
#include <unicode/uidna.h>
#include <unicode/uvernum.h>

#include <climits>
#include <cstdint>

namespace vorhal::icu {
namespace {

// ICU's functions carry its major version in their symbol names (uidna_openUTS46_72); the
// header's renaming macros give the exact names of the library these headers belong to.
#define VORHAL_ICU_SYMBOL_TEXT(name) #name
// The extra level makes the preprocessor expand the argument before `#` turns it into text;
// stringizing directly would give the name without its version suffix.
#define VORHAL_ICU_SYMBOL(name) VORHAL_ICU_SYMBOL_TEXT(name)

constexpr char kLibrary[] = "libicuuc.so." U_ICU_VERSION_SHORT;

using OpenFn = decltype(&uidna_openUTS46);
using ToAsciiFn = decltype(&uidna_nameToASCII_UTF8);

struct Uts46 {
  const UIDNA* idna = nullptr;
  ToAsciiFn to_ascii = nullptr;
};

// Opened once and never closed: the processor is immutable and safe to share between threads.
const Uts46& uts46() {
  static const Uts46 loaded = [] {
    Uts46 result;
    void* library = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return result;
    const auto open =
        reinterpret_cast<OpenFn>(::dlsym(library, VORHAL_ICU_SYMBOL(uidna_openUTS46)));
    const auto to_ascii =
        reinterpret_cast<ToAsciiFn>(::dlsym(library, VORHAL_ICU_SYMBOL(uidna_nameToASCII_UTF8)));
    // Fields are filled only after every step has succeeded, so a null `idna` alone means
    // unusable. The static also keeps a failure: loading is not tried again in this process.
    if (open == nullptr || to_ascii == nullptr) return result;
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* opened =
        open(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
    if (U_FAILURE(status) || opened == nullptr) return result;
    result.idna = opened;
    result.to_ascii = to_ascii;
    return result;
  }();
  return loaded;
}

constexpr std::uint32_t kIgnoredErrors =
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4 |
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;

}  // namespace

std::optional<std::string> domain_to_ascii(std::string_view utf8) {
  const Uts46& icu = uts46();
  if (icu.idna == nullptr) return std::nullopt;
  if (utf8.size() > static_cast<std::size_t>(INT32_MAX / 4)) return std::nullopt;
  std::string out(utf8.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t length =
        icu.to_ascii(icu.idna, utf8.data(), static_cast<int32_t>(utf8.size()), out.data(),
                     static_cast<int32_t>(out.size()), &info, &status);
    // On overflow ICU returns the length it needs, so the second attempt has exactly that much
    // room.
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.resize(static_cast<std::size_t>(length));
      continue;
    }
    // ICU reports invalid domains in `info.errors` while `status` still says success, so both must
    // be checked.
    if (U_FAILURE(status) || (info.errors & ~kIgnoredErrors) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  return std::nullopt;
}

std::string_view library_name() {
  return kLibrary;
}

}  // namespace vorhal::icu
