-- Read-only tokens: existing tokens and AppRoles stay writable.

ALTER TABLE api_tokens ADD COLUMN writable BOOLEAN NOT NULL DEFAULT 1;
ALTER TABLE approles ADD COLUMN writable BOOLEAN NOT NULL DEFAULT 1;
