/*
 * Produces a repeatable, PDF-like byte stream of any length without storing it, and computes its
 * hash. A seed gives one 64 KiB pattern, which fill() repeats, stamping each block with its number
 * and laying the header over the start. A byte depends on the seed and its absolute offset alone,
 * so a range may be split into calls in any way, and sha256() can hash in pieces. Sha256 takes any
 * number of updates and then one hex_digest().
 */
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "portal.h"

namespace qvx::portal {
namespace {

constexpr std::size_t kBlockSize = 64 * 1024;
constexpr std::size_t kStampSize = 16;
// The signature the download check looks for, a version, the binary comment line that
// tells transfer tools the file is not text, and an end marker for the shortest bodies.
constexpr std::string_view kHeader = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n%%EOF\n";
// Close enough together that every body ends within the 1,024 bytes readers allow
// after a marker; a whole number of them fits in a block, so the pattern holds them.
constexpr std::size_t kEndMarkerSpacing = 512;
constexpr std::string_view kEndMarkerLine = "\n%%EOF\n";
constexpr std::size_t kHashPiece = 1024 * 1024;

std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (char c : text) {
    // The cast keeps bytes above 0x7F from being sign-extended into the upper bits of the hash.
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ull;
  }
  return hash;
}

std::shared_ptr<const std::string> make_pattern(std::string_view seed) {
  auto pattern = std::make_shared<std::string>(kBlockSize, '\0');
  // xorshift64*: cheap, and different seeds give unrelated filler.
  std::uint64_t state = fnv1a(seed) | 1;
  for (std::size_t i = 0; i < kBlockSize; i += 8) {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    std::uint64_t word = state * 0x2545f4914f6cdd1dull;
    std::memcpy(pattern->data() + i, &word, 8);
  }
  // Also keeps the markers clear of the 16-byte stamp at the start of a block.
  static_assert(kBlockSize % kEndMarkerSpacing == 0 && kEndMarkerSpacing > kStampSize + kEndMarkerLine.size());
  for (std::size_t end = kEndMarkerSpacing; end <= kBlockSize; end += kEndMarkerSpacing) {
    // The marker line has 7 bytes, so the first one covers bytes 505 to 511 and the last one ends
    // the block.
    std::memcpy(pattern->data() + end - kEndMarkerLine.size(), kEndMarkerLine.data(), kEndMarkerLine.size());
  }
  return pattern;
}

// Writes 16 hex digits from right to left, padded with zeros and without a terminator: block 26
// becomes 000000000000001a.
void stamp_of(std::uint64_t block, char (&stamp)[kStampSize]) {
  static constexpr char digits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < kStampSize; ++i) {
    stamp[kStampSize - 1 - i] = digits[block & 15];
    block >>= 4;
  }
}

std::string to_hex(const unsigned char* data, unsigned size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (unsigned i = 0; i < size; ++i) {
    text += digits[data[i] >> 4];
    text += digits[data[i] & 15];
  }
  return text;
}

}  // namespace

GeneratedBytes::GeneratedBytes(std::string_view seed) : pattern_(make_pattern(seed)) {}

void GeneratedBytes::fill(std::uint64_t offset, char* out, std::size_t size) const {
  const std::uint64_t start = offset;
  const std::size_t length = size;
  char* const begin = out;
  while (size > 0) {
    std::uint64_t block = offset / kBlockSize;
    std::size_t within = static_cast<std::size_t>(offset % kBlockSize);
    std::size_t count = std::min(size, kBlockSize - within);
    std::memcpy(out, pattern_->data() + within, count);
    if (within < kStampSize) {
      char stamp[kStampSize];
      stamp_of(block, stamp);
      // A range may begin inside a stamp. Offset 65540 is byte 4 of block 1, so up to 12 stamp
      // bytes are copied, starting with the fifth digit.
      std::memcpy(out, stamp + within, std::min(count, kStampSize - within));
    }
    out += count;
    offset += count;
    size -= count;
  }
  // Done last, so that the 21-byte header covers the stamp of block 0. The saved start and length
  // are used because the loop has changed offset and size.
  if (start < kHeader.size()) {
    auto from = static_cast<std::size_t>(start);
    std::memcpy(begin, kHeader.data() + from, std::min(length, kHeader.size() - from));
  }
}

std::string GeneratedBytes::bytes(std::uint64_t offset, std::size_t size) const {
  std::string text(size, '\0');
  fill(offset, text.data(), size);
  return text;
}

std::string GeneratedBytes::sha256(std::uint64_t size) const {
  Sha256 digest;
  std::string piece;
  for (std::uint64_t at = 0; at < size;) {
    auto count = static_cast<std::size_t>(std::min<std::uint64_t>(kHashPiece, size - at));
    piece.resize(count);
    fill(at, piece.data(), count);
    digest.update(piece);
    at += count;
  }
  return digest.hex_digest();
}

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  if (context_ == nullptr || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), EVP_sha256(), nullptr) != 1) {
    // The destructor does not run when a constructor throws, so the context is freed here; freeing
    // null does nothing.
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_));
    throw std::runtime_error("cannot start a SHA-256 digest");
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }

void Sha256::update(std::string_view data) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), data.data(), data.size());
}

std::string Sha256::hex_digest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  // Finalizing ends the digest, so no update may follow it.
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), digest, &size);
  return to_hex(digest, size);
}

}  // namespace qvx::portal
