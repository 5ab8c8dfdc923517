-- Indexes for the secret listings and a vault's token page, and the number of audit rows kept by
-- triggers, so that none of these reads grows with history.

-- The live versions only. destroyed and deleted_at are columns too, so that the index covers the
-- listings' conditions and they never read a table row.
CREATE INDEX idx_secrets_live ON secrets (vault_id, path, version, destroyed, deleted_at)
    WHERE destroyed = 0 AND deleted_at IS NULL;

-- A vault's tokens newest first (no created_at last), ties in rowid order.
CREATE INDEX idx_tokens_vault_created ON api_tokens (vault_id, created_at DESC);

-- The number of rows of audit_log. Every insert and every delete, whoever runs it, keeps it exact.
CREATE TABLE audit_log_count (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    n INTEGER NOT NULL
);
INSERT INTO audit_log_count (id, n) SELECT 1, COUNT(*) FROM audit_log;
CREATE TRIGGER audit_log_count_insert AFTER INSERT ON audit_log
BEGIN
    UPDATE audit_log_count SET n = n + 1 WHERE id = 1;
END;
CREATE TRIGGER audit_log_count_delete AFTER DELETE ON audit_log
BEGIN
    UPDATE audit_log_count SET n = n - 1 WHERE id = 1;
END;
