-- Member roles, and an escrow copy of each vault key under the master key.

ALTER TABLE vault_user_keys ADD COLUMN role TEXT NOT NULL DEFAULT 'admin';
ALTER TABLE vaults ADD COLUMN vault_key_enc_master BLOB;
ALTER TABLE vaults ADD COLUMN vault_key_nonce_master BLOB;
