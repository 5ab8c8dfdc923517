-- Seconds a token renewal adds; NULL for tokens that cannot be renewed.

ALTER TABLE api_tokens ADD COLUMN renew_period INTEGER;
