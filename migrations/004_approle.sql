-- AppRoles and their secret ids (only the SHA-256 of a secret id is stored).

CREATE TABLE approles (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL UNIQUE,
    vault_id TEXT NOT NULL REFERENCES vaults(id) ON DELETE CASCADE,
    role_id TEXT NOT NULL UNIQUE,
    allowed_paths TEXT NOT NULL DEFAULT '["*"]',
    allowed_ips TEXT NOT NULL DEFAULT '[]',
    token_ttl INTEGER,
    created_by TEXT REFERENCES users(id),
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE approle_secrets (
    id TEXT PRIMARY KEY,
    approle_id TEXT NOT NULL REFERENCES approles(id) ON DELETE CASCADE,
    secret_id_hash TEXT NOT NULL,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    last_used_at DATETIME
);

CREATE INDEX idx_approle_secret_hash ON approle_secrets (secret_id_hash);
CREATE INDEX idx_approle_role_id ON approles (role_id);
