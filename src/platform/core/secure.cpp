/*
 * Zeroes memory through OPENSSL_cleanse; a null or empty range is skipped.
 */
#include "platform/core/secure.hpp"

#include <openssl/crypto.h>

namespace qm {

void secure_zero(void* data, std::size_t size) {
  if (data != nullptr && size > 0) OPENSSL_cleanse(data, size);
}

}  // namespace qm
