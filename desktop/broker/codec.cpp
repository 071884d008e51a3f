/*
 * SHA-256, Base64 and random UUIDs for the broker. Hashing and encoding go through OpenSSL's EVP
 * calls, while decoding is written by hand so that it accepts only strict, padded standard Base64.
 */
#include "desktop/broker/codec.h"

#include <uuid/uuid.h>

#include <cstdint>
#include <stdexcept>

namespace korvane {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  // An allocation or init failure throws bad_alloc, so a constructed Sha256 holds a ready context.
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1)
    throw std::bad_alloc();
}

void Sha256::update(const void* data, std::size_t size) {
  EVP_DigestUpdate(ctx_.get(), data, size);
}

std::string Sha256::hex() {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx_.get(), sum, &size);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    // The high nibble comes first, so a 32-byte SHA-256 sum gives 64 characters.
    out += kDigits[sum[i] >> 4];
    out += kDigits[sum[i] & 15];
  }
  return out;
}

std::string base64Encode(std::string_view bytes) {
  // Four characters per started 3-byte group, plus one for the NUL that EVP_EncodeBlock writes: 5
  // bytes give 4*((5+2)/3)+1 = 9. Resizing to n drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(
      reinterpret_cast<unsigned char*>(out.data()),
      reinterpret_cast<const unsigned char*>(bytes.data()),
      static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // '=' counts only in the last group, at positions 2 and 3, so "QQ==" gives pad 2 and the
      // single byte 'A', while "QQ=A" fails below.
      if (c == '=' && last && k >= 2) {
        ++pad;
        v[k] = 0;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[k] = value(c);
      if (v[k] < 0) return std::nullopt;
    }
    const std::uint32_t block = (static_cast<std::uint32_t>(v[0]) << 18) |
                                (static_cast<std::uint32_t>(v[1]) << 12) |
                                (static_cast<std::uint32_t>(v[2]) << 6) |
                                static_cast<std::uint32_t>(v[3]);
    out += static_cast<char>(block >> 16);
    if (pad < 2) out += static_cast<char>((block >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(block & 0xFF);
  }
  return out;
}

std::string newUUID() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_upper(id, text);
  // uuid_unparse_upper writes 36 characters and a NUL, hence the 37-byte buffer.
  return std::string(text, 36);
}

}  // namespace korvane
