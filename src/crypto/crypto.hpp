#pragma once
// All cryptographic helpers of the system in one include.
#include "crypto/aes_gcm.hpp"
#include "crypto/audit_hmac.hpp"
#include "crypto/errors.hpp"
#include "crypto/hash.hpp"
#include "crypto/kdf.hpp"
#include "crypto/shamir.hpp"
#include "crypto/x25519.hpp"
