-- Lookups of the vault and device-aware sync features. Only statements that can run twice.
CREATE INDEX IF NOT EXISTS idx_vault_pages_vault_rel ON vault_pages (vault_id, rel_path);
CREATE INDEX IF NOT EXISTS idx_vaults_root_path ON vaults (root_path);
CREATE INDEX IF NOT EXISTS idx_project_device_paths_device ON project_device_paths (device_id, updated_at);
CREATE INDEX IF NOT EXISTS idx_workflow_definitions_updated ON workflow_definitions (updated_at);
CREATE INDEX IF NOT EXISTS idx_workflow_executions_definition ON workflow_executions (workflow_definition_id, updated_at);
CREATE INDEX IF NOT EXISTS idx_sync_conflicts_entity ON sync_conflicts (entity_type, entity_id);
