-- Initial schema: instance record, users, vaults and their members, secrets, API tokens,
-- GUI session records, policies and the audit trail.

CREATE TABLE system_init (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    initialized BOOLEAN NOT NULL DEFAULT 0,
    sealed BOOLEAN NOT NULL DEFAULT 1,
    master_key_enc BLOB,
    master_key_nonce BLOB,
    key_shares INTEGER,
    key_threshold INTEGER,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE users (
    id TEXT PRIMARY KEY,
    username TEXT NOT NULL UNIQUE,
    password_hash BLOB NOT NULL,
    salt BLOB NOT NULL,
    public_key BLOB NOT NULL,
    private_key_enc BLOB NOT NULL,
    private_key_nonce BLOB NOT NULL,
    is_master BOOLEAN DEFAULT 0,
    active BOOLEAN DEFAULT 1,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE vaults (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL UNIQUE,
    description TEXT,
    acl_subnets TEXT DEFAULT '[]',
    acl_ips TEXT DEFAULT '[]',
    locked BOOLEAN DEFAULT 0,
    created_by TEXT REFERENCES users(id),
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE vault_user_keys (
    vault_id TEXT NOT NULL REFERENCES vaults(id) ON DELETE CASCADE,
    user_id TEXT NOT NULL REFERENCES users(id),
    vault_key_enc BLOB NOT NULL,
    vault_key_nonce BLOB NOT NULL,
    granter_public_key BLOB NOT NULL,
    key_version INTEGER DEFAULT 1,
    granted_by TEXT REFERENCES users(id),
    granted_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (vault_id, user_id)
);

CREATE TABLE secrets (
    id TEXT PRIMARY KEY,
    vault_id TEXT NOT NULL REFERENCES vaults(id) ON DELETE CASCADE,
    path TEXT NOT NULL,
    version INTEGER NOT NULL DEFAULT 1,
    value_enc BLOB NOT NULL,
    value_nonce BLOB NOT NULL,
    metadata TEXT DEFAULT '{}',
    created_by TEXT REFERENCES users(id),
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    deleted_at DATETIME,
    destroyed BOOLEAN DEFAULT 0,
    UNIQUE (vault_id, path, version)
);

CREATE TABLE api_tokens (
    id TEXT PRIMARY KEY,
    vault_id TEXT NOT NULL REFERENCES vaults(id),
    token_hash TEXT NOT NULL UNIQUE,
    display_name TEXT,
    vault_key_enc BLOB NOT NULL,
    vault_key_nonce BLOB NOT NULL,
    token_key_enc BLOB NOT NULL,
    token_key_nonce BLOB NOT NULL,
    allowed_paths TEXT DEFAULT '["*"]',
    allowed_ips TEXT DEFAULT '[]',
    expires_at DATETIME,
    renewable BOOLEAN DEFAULT 0,
    revoked BOOLEAN DEFAULT 0,
    created_by TEXT REFERENCES users(id),
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    last_used_at DATETIME
);

CREATE TABLE gui_sessions (
    id TEXT PRIMARY KEY,
    user_id TEXT NOT NULL REFERENCES users(id),
    session_hash TEXT NOT NULL UNIQUE,
    expires_at DATETIME NOT NULL,
    ip_address TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE policies (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL UNIQUE,
    rules TEXT NOT NULL,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);

-- actor_type: 'api_token', 'gui_session' or 'system'.
CREATE TABLE audit_log (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    request_id TEXT NOT NULL,
    timestamp DATETIME DEFAULT CURRENT_TIMESTAMP,
    operation TEXT NOT NULL,
    vault_id TEXT,
    path TEXT,
    actor_type TEXT NOT NULL,
    actor_hash TEXT,
    source_ip TEXT,
    response_code INTEGER,
    hmac TEXT NOT NULL
);

CREATE INDEX idx_secrets_vault_path ON secrets (vault_id, path);
CREATE INDEX idx_audit_timestamp ON audit_log (timestamp);
CREATE INDEX idx_tokens_hash ON api_tokens (token_hash);
