/*
 * Maps the named text fields of HTML form bodies onto struct members, one description per form.
 * Each description pairs a wire name with a member pointer and a required or optional mark, and
 * does no parsing or validation of its own. The wire names must match the input names in the HTML,
 * so renaming a member is free while renaming a string changes the interface.
 */
#include "web/forms.hpp"

namespace qm::web {

using form::kOptional;
using form::kRequired;
using form::text;

const form::FormDesc& Credentials::form_schema() {
  // A function-local static is built once, on the first call, and that initialisation is
  // thread-safe. The returned reference therefore stays valid for later requests.
  static const form::FormDesc d{
      {text<&Credentials::username>("username", kRequired), text<&Credentials::password>("password", kRequired)}};
  return d;
}

const form::FormDesc& ShareForm::form_schema() {
  static const form::FormDesc d{{text<&ShareForm::key>("key", kRequired)}};
  return d;
}

const form::FormDesc& InitForm::form_schema() {
  // Both fields are optional, so a handler must accept empty text for either count and choose what
  // it means.
  static const form::FormDesc d{
      {text<&InitForm::shares>("shares", kOptional), text<&InitForm::threshold>("threshold", kOptional)}};
  return d;
}

const form::FormDesc& PasswordForm::form_schema() {
  static const form::FormDesc d{{text<&PasswordForm::current>("current", kRequired),
                                 text<&PasswordForm::new_password>("new_password", kRequired)}};
  return d;
}

const form::FormDesc& RetentionForm::form_schema() {
  static const form::FormDesc d{{text<&RetentionForm::days>("days", kOptional)}};
  return d;
}

const form::FormDesc& VaultForm::form_schema() {
  static const form::FormDesc d{
      {text<&VaultForm::name>("name", kRequired), text<&VaultForm::description>("description", kOptional)}};
  return d;
}

const form::FormDesc& AssignForm::form_schema() {
  static const form::FormDesc d{
      {text<&AssignForm::username>("username", kRequired), text<&AssignForm::role>("role", kRequired)}};
  return d;
}

const form::FormDesc& RevokeForm::form_schema() {
  static const form::FormDesc d{{text<&RevokeForm::user_id>("user_id", kRequired)}};
  return d;
}

const form::FormDesc& SecretForm::form_schema() {
  static const form::FormDesc d{{text<&SecretForm::path>("path", kRequired), text<&SecretForm::data>("data", kRequired),
                                 text<&SecretForm::max_reads>("max_reads", kOptional)}};
  return d;
}

const form::FormDesc& PathParam::form_schema() {
  // Optional because the same struct also decodes a query: a page opened without "path" still
  // reaches its handler, with empty text.
  static const form::FormDesc d{{text<&PathParam::path>("path", kOptional)}};
  return d;
}

const form::FormDesc& TokenForm::form_schema() {
  static const form::FormDesc d{{text<&TokenForm::display_name>("display_name", kOptional),
                                 text<&TokenForm::allowed_paths>("allowed_paths", kOptional),
                                 text<&TokenForm::allowed_ips>("allowed_ips", kOptional),
                                 text<&TokenForm::ttl_hours>("ttl_hours", kOptional),
                                 text<&TokenForm::access>("access", kOptional)}};
  return d;
}

const form::FormDesc& ApproleForm::form_schema() {
  // Differs from TokenForm in its first field: "name" must be sent, whereas a token's
  // "display_name" may be missing. A field sent empty is still present, so emptiness is left to
  // later checks.
  static const form::FormDesc d{{text<&ApproleForm::name>("name", kRequired),
                                 text<&ApproleForm::allowed_paths>("allowed_paths", kOptional),
                                 text<&ApproleForm::allowed_ips>("allowed_ips", kOptional),
                                 text<&ApproleForm::ttl_hours>("ttl_hours", kOptional),
                                 text<&ApproleForm::access>("access", kOptional)}};
  return d;
}

}  // namespace qm::web
