-- The whole table catalogue in one transaction. Every statement may run again harmlessly, so
-- several processes bootstrapping one new database at the same moment all succeed.
BEGIN IMMEDIATE;

CREATE TABLE IF NOT EXISTS schema_migrations (
    version TEXT NOT NULL UNIQUE,
    applied_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS projects (
    id TEXT PRIMARY KEY,
    user_id TEXT NOT NULL DEFAULT 'local',
    name TEXT NOT NULL DEFAULT '',
    root_path TEXT NOT NULL,
    created_at TEXT,
    updated_at TEXT
);

CREATE TABLE IF NOT EXISTS conversations (
    id TEXT PRIMARY KEY,
    user_id TEXT NOT NULL DEFAULT 'local',
    project_id TEXT,
    title TEXT,
    created_at TEXT,
    updated_at TEXT
);

CREATE TABLE IF NOT EXISTS messages (
    id TEXT PRIMARY KEY,
    conversation_id TEXT NOT NULL,
    role TEXT,
    content TEXT,
    created_at TEXT,
    version INTEGER NOT NULL DEFAULT 1,
    deleted INTEGER DEFAULT 0
);

CREATE TABLE IF NOT EXISTS workflow_definitions (
    id TEXT PRIMARY KEY,
    user_id TEXT NOT NULL DEFAULT 'local',
    project_id TEXT,
    name TEXT NOT NULL DEFAULT 'workflow',
    description TEXT,
    workflow_json TEXT NOT NULL DEFAULT '{}',
    version INTEGER NOT NULL DEFAULT 1,
    created_device_id TEXT,
    created_module_id TEXT,
    created_at TEXT,
    updated_at TEXT,
    sync_state TEXT DEFAULT 'local',
    deleted INTEGER DEFAULT 0
);

CREATE TABLE IF NOT EXISTS workflow_executions (
    id TEXT PRIMARY KEY,
    user_id TEXT NOT NULL DEFAULT 'local',
    name TEXT,
    graph_json TEXT NOT NULL DEFAULT '{}',
    state TEXT NOT NULL DEFAULT 'draft',
    created_at TEXT,
    updated_at TEXT,
    workflow_definition_id TEXT DEFAULT NULL,
    workflow_definition_version INTEGER,
    device_id TEXT,
    module_id TEXT,
    status TEXT DEFAULT 'pending',
    result_json TEXT,
    error TEXT
);

CREATE TABLE IF NOT EXISTS sync_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id TEXT NOT NULL DEFAULT 'local',
    event_type TEXT NOT NULL,
    entity_type TEXT NOT NULL,
    entity_id TEXT NOT NULL DEFAULT '',
    payload_json TEXT NOT NULL DEFAULT '{}',
    created_at TEXT,
    pushed INTEGER NOT NULL DEFAULT 0,
    event_id TEXT UNIQUE,
    source_device_id TEXT,
    parent_event_id TEXT,
    retry_count INTEGER DEFAULT 0,
    last_error TEXT,
    applied INTEGER NOT NULL DEFAULT 0,
    applied_at TEXT,
    entity_version INTEGER DEFAULT 1
);

CREATE TABLE IF NOT EXISTS sync_conflicts (
    id TEXT PRIMARY KEY,
    user_id TEXT NOT NULL DEFAULT 'local',
    entity_type TEXT NOT NULL,
    entity_id TEXT NOT NULL,
    local_version INTEGER,
    remote_version INTEGER,
    local_payload_json TEXT,
    remote_payload_json TEXT,
    conflict_type TEXT NOT NULL DEFAULT 'modify_modify',
    status TEXT NOT NULL DEFAULT 'open',
    created_at TEXT
);

CREATE TABLE IF NOT EXISTS vaults (
    id TEXT PRIMARY KEY,
    user_id TEXT NOT NULL DEFAULT 'local',
    vault_type TEXT NOT NULL DEFAULT 'global',
    project_id TEXT,
    name TEXT,
    root_path TEXT,
    created_device_id TEXT,
    created_module_id TEXT,
    created_at TEXT,
    updated_at TEXT,
    sync_state TEXT DEFAULT 'local',
    archived INTEGER NOT NULL DEFAULT 0,
    deleted INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS vault_pages (
    id TEXT PRIMARY KEY,
    vault_id TEXT NOT NULL,
    address TEXT,
    page_type TEXT,
    title TEXT,
    rel_path TEXT,
    content TEXT,
    frontmatter_json TEXT,
    summary TEXT,
    word_count INTEGER DEFAULT 0,
    created_device_id TEXT,
    created_module_id TEXT,
    created_conversation_id TEXT,
    created_at TEXT,
    updated_device_id TEXT,
    updated_module_id TEXT,
    updated_at TEXT,
    version INTEGER DEFAULT 1,
    sync_state TEXT DEFAULT 'local',
    deleted INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS artifacts (
    id TEXT PRIMARY KEY,
    user_id TEXT DEFAULT 'local',
    project_id TEXT,
    title TEXT,
    kind TEXT,
    body TEXT,
    created_at TEXT,
    updated_at TEXT,
    version INTEGER DEFAULT 1,
    deleted INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS tool_results (
    id TEXT PRIMARY KEY,
    user_id TEXT,
    conversation_id TEXT,
    project_id TEXT,
    tool_name TEXT NOT NULL,
    parameters_json TEXT,
    result_json TEXT,
    success INTEGER NOT NULL DEFAULT 0,
    requested_device_id TEXT,
    executed_device_id TEXT,
    requested_module_id TEXT,
    executed_module_id TEXT,
    approval_id TEXT,
    started_at TEXT,
    completed_at TEXT,
    sync_state TEXT DEFAULT 'local'
);

CREATE TABLE IF NOT EXISTS module_registry_entries (
    module_id TEXT PRIMARY KEY,
    json TEXT NOT NULL,
    updated_at TEXT
);

CREATE TABLE IF NOT EXISTS project_device_paths (
    device_id TEXT NOT NULL,
    project_id TEXT NOT NULL,
    local_path TEXT,
    updated_at TEXT,
    PRIMARY KEY (device_id, project_id)
);

CREATE TABLE IF NOT EXISTS device_sync_state (
    device_id TEXT PRIMARY KEY,
    last_pull_cursor TEXT,
    last_push_at TEXT,
    updated_at TEXT
);

CREATE TABLE IF NOT EXISTS tombstones (
    entity_type TEXT NOT NULL,
    entity_id TEXT NOT NULL,
    deleted_at TEXT,
    device_id TEXT,
    PRIMARY KEY (entity_type, entity_id)
);

CREATE TABLE IF NOT EXISTS audit_log (
    id TEXT PRIMARY KEY,
    action TEXT,
    details_json TEXT,
    created_at TEXT
);

-- The queue is read by user and pushed flag in id order, and never pruned.
CREATE INDEX IF NOT EXISTS idx_sync_events_pending ON sync_events (user_id, pushed, id);
CREATE INDEX IF NOT EXISTS idx_projects_updated ON projects (updated_at);
CREATE INDEX IF NOT EXISTS idx_conversations_created ON conversations (created_at);
CREATE INDEX IF NOT EXISTS idx_messages_conversation ON messages (conversation_id, created_at);

INSERT OR IGNORE INTO schema_migrations (version, applied_at)
VALUES ('001_initial', CASE WHEN substr(strftime('%f', 'now'), 4) = '000'
                             THEN strftime('%Y-%m-%dT%H:%M:%S', 'now')
                             ELSE strftime('%Y-%m-%dT%H:%M:%f', 'now') || '000' END);

COMMIT;
