// SHA-256, Base64 and random UUIDs as the broker writes them.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korvane {

// Incremental SHA-256; `hex` gives 64 lower-case hexadecimal digits.
class Sha256 {
 public:
  Sha256();
  void update(const void* data, std::size_t size);
  std::string hex();

 private:
  struct Free {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

// Standard Base64 with padding and without line breaks.
std::string base64Encode(std::string_view bytes);

// Strict standard Base64 (padding required, no whitespace); nothing on error.
std::optional<std::string> base64Decode(std::string_view text);

// A fresh random UUID in canonical upper-case form (36 characters).
std::string newUUID();

}  // namespace korvane
