-- Read limits of secret versions through the API (NULL: unlimited).

ALTER TABLE secrets ADD COLUMN max_reads INTEGER;
ALTER TABLE secrets ADD COLUMN read_count INTEGER NOT NULL DEFAULT 0;
