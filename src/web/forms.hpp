#pragma once
// Form bodies (and the one query) of the HTML interface, decoded by the router before a handler
// runs. Every field is text: a required field must be present, any other becomes the empty text
// when absent. Numbers, lists and choices stay text here; each handler parses its own.
#include <string>

#include "platform/form/form.hpp"

namespace qm::web {

struct Credentials {
  std::string username;  // required
  std::string password;  // required
  static const form::FormDesc& form_schema();
};

struct ShareForm {
  std::string key;  // required
  static const form::FormDesc& form_schema();
};

struct InitForm {
  std::string shares;
  std::string threshold;
  static const form::FormDesc& form_schema();
};

struct PasswordForm {
  std::string current;       // required
  std::string new_password;  // required
  static const form::FormDesc& form_schema();
};

struct RetentionForm {
  std::string days;
  static const form::FormDesc& form_schema();
};

struct VaultForm {
  std::string name;  // required
  std::string description;
  static const form::FormDesc& form_schema();
};

struct AssignForm {
  std::string username;  // required
  std::string role;      // required
  static const form::FormDesc& form_schema();
};

struct RevokeForm {
  std::string user_id;  // required
  static const form::FormDesc& form_schema();
};

struct SecretForm {
  std::string path;  // required
  std::string data;  // required
  std::string max_reads;
  static const form::FormDesc& form_schema();
};

// As a query (secret view, new-secret form) and as a form body (secret deletion).
struct PathParam {
  std::string path;
  static const form::FormDesc& form_schema();
};

struct TokenForm {
  std::string display_name;
  std::string allowed_paths;
  std::string allowed_ips;
  std::string ttl_hours;
  std::string access;
  static const form::FormDesc& form_schema();
};

struct ApproleForm {
  std::string name;  // required
  std::string allowed_paths;
  std::string allowed_ips;
  std::string ttl_hours;
  std::string access;
  static const form::FormDesc& form_schema();
};

}  // namespace qm::web
