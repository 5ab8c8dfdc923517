#pragma once
// A signed-in user as the sign-in check produces it, and as GUI handlers receive a copy of a session.
#include <string>

#include "platform/core/secure.hpp"

namespace qm {

// The private key is the user's X25519 secret in clear; Key zeroes itself when released, so every
// copy of this record wipes its key material when it goes out of scope.
struct AuthenticatedUser {
  std::string user_id;   // the users row's id (UUID text)
  std::string username;  // as stored
  Key private_key;       // the unwrapped X25519 secret
  Key public_key;        // the stored X25519 public key
  bool is_master = false;
};

}  // namespace qm
