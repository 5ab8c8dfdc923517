-- Indexes for the secret listings and a vault's token page, and the number of audit rows deleted,
-- so that none of these reads grows with history.

-- The live versions only, each path's newest first. destroyed and deleted_at are columns too, so
-- that the index covers the listings' conditions and they never read a table row.
CREATE INDEX idx_secrets_live ON secrets (vault_id, path, version DESC, destroyed, deleted_at)
    WHERE destroyed = 0 AND deleted_at IS NULL;

-- A vault's tokens newest first (no created_at last), ties in rowid order.
CREATE INDEX idx_tokens_vault_created ON api_tokens (vault_id, created_at DESC);

-- How many rows of audit_log have been deleted: every delete, whoever runs it, counts here. The
-- rows kept are the ids AUTOINCREMENT has handed out (sqlite_sequence) less these, so the count
-- costs one lookup and an insert, the server's most frequent write, pays nothing for it. Seeded
-- with the ids handed out less the rows there, so it starts right whatever came before.
CREATE TABLE audit_log_removed (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    n INTEGER NOT NULL
);
INSERT INTO audit_log_removed (id, n)
    SELECT 1, COALESCE((SELECT seq FROM sqlite_sequence WHERE name = 'audit_log'), 0) - (SELECT COUNT(*) FROM audit_log);
CREATE TRIGGER audit_log_removed_delete AFTER DELETE ON audit_log
BEGIN
    UPDATE audit_log_removed SET n = n + 1 WHERE id = 1;
END;
