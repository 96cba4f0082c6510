// SHA-256 digests and the "sha256:<64 hex>" digest string.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vorhal {

// Incremental SHA-256 over OpenSSL's EVP interface.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  std::array<std::uint8_t, 32> finish();
  // Lower-case hex of the digest.
  std::string finish_hex();
  // "sha256:" + lower-case hex.
  std::string finish_digest_string();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::string sha256_hex(std::string_view bytes);
std::string digest_string(std::string_view bytes);

}  // namespace vorhal
