// OpenSSL's direct SHA-256 functions: the same assembly as its digest interface, without
// loading a provider. Setting up the default provider (its tables of algorithm names) cost more
// than a short command's whole work. They are marked deprecated, not removed, in OpenSSL 3.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "support/digest.h"

#include <openssl/sha.h>

namespace vorhal {

struct Sha256::State {
  SHA256_CTX ctx;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  SHA256_Init(&state_->ctx);
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
  if (!bytes.empty()) SHA256_Update(&state_->ctx, bytes.data(), bytes.size());
}

std::array<std::uint8_t, 32> Sha256::finish() {
  std::array<std::uint8_t, 32> out{};
  SHA256_Final(out.data(), &state_->ctx);
  return out;
}

std::string Sha256::finish_hex() {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto raw = finish();
  std::string hex(64, '0');
  for (std::size_t i = 0; i < raw.size(); ++i) {
    hex[2 * i] = kHex[raw[i] >> 4];
    hex[2 * i + 1] = kHex[raw[i] & 0xF];
  }
  return hex;
}

std::string Sha256::finish_digest_string() {
  return "sha256:" + finish_hex();
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish_hex();
}

std::string digest_string(std::string_view bytes) {
  return "sha256:" + sha256_hex(bytes);
}

}  // namespace vorhal
