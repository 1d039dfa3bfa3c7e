-- Rows with fixed ids and times, so that the read commands' outputs need no masking.
INSERT INTO projects (id, user_id, name, root_path, created_at, updated_at) VALUES
  ('p-demo', 'local', 'demo', '/tmp/tovu-golden/work/demo', '2026-01-02T03:04:05', '2026-01-02T03:04:05');
INSERT INTO conversations (id, user_id, project_id, title, created_at, updated_at) VALUES
  ('c-one', 'local', 'p-demo', 'First talk', '2026-01-02T03:04:06', '2026-01-02T03:05:00'),
  ('c-two', 'local', NULL, 'Вторая беседа', '2026-01-03T00:00:00.250000', '2026-01-03T00:00:00.250000');
INSERT INTO messages (id, conversation_id, role, content, created_at) VALUES
  ('m-1', 'c-one', 'user', 'Where is the needle?', '2026-01-02T03:04:07'),
  ('m-2', 'c-one', 'assistant', 'In src/app.py — see main().', '2026-01-02T03:04:08');
INSERT INTO workflow_definitions (id, user_id, project_id, name, description, workflow_json, version,
  created_device_id, created_module_id, created_at, updated_at) VALUES
  ('w-build', 'local', 'p-demo', 'build', 'Builds the demo', '{"steps": ["configure", "build"]}', 2,
   'golden-device', 'tovu_workspace', '2026-01-02T04:00:00', '2026-01-02T04:30:00');
INSERT INTO workflow_executions (id, user_id, name, graph_json, state, created_at, updated_at,
  workflow_definition_id, workflow_definition_version, device_id, module_id, status, result_json, error) VALUES
  ('r-1', 'local', 'nightly', '{"nodes": []}', 'draft', '2026-01-02T05:00:00', '2026-01-02T05:01:00',
   'w-build', 2, 'golden-device', 'tovu_workspace', 'done', '{"ok": true}', NULL);
INSERT INTO sync_events (user_id, event_type, entity_type, entity_id, payload_json, created_at, pushed, event_id,
  source_device_id, entity_version) VALUES
  ('local', 'upsert', 'workflow_definition', 'w-build', '{"name": "build"}', '2026-01-02T04:30:00', 1,
   '0123456789abcdef0123456789abcdef', 'golden-device', 2);
INSERT INTO project_device_paths (device_id, project_id, local_path, updated_at) VALUES
  ('golden-device', 'p-demo', '/tmp/tovu-golden/work/demo', '2026-01-02T03:04:05'),
  ('other-laptop', 'p-demo', 'D:/code/demo', '2026-01-01T00:00:00');
INSERT INTO device_sync_state (device_id, last_pull_cursor, last_push_at, updated_at) VALUES
  ('other-laptop', '7', '2026-01-01T00:00:00', '2026-01-01T00:00:00');
CREATE TABLE IF NOT EXISTS audit_log_v522 (
    id TEXT PRIMARY KEY, user_id TEXT NOT NULL, device_id TEXT, module_id TEXT, conversation_id TEXT,
    project_id TEXT, action_type TEXT NOT NULL, tool_name TEXT, parameters_json TEXT, result_json TEXT,
    success INTEGER NOT NULL, approval_id TEXT, created_at TEXT NOT NULL);
INSERT INTO audit_log_v522 VALUES
  ('a-1', 'local', 'golden-device', 'tovu_workspace', 'c-one', 'p-demo', 'tool_run', 'read_file',
   '{"path": "README.md"}', '{"success": true}', 1, NULL, '2026-01-02T03:04:09'),
  ('a-2', 'local', 'golden-device', 'tovu_workspace', 'c-one', 'p-demo', 'tool_denied', 'run_command',
   '{"command": "rm -rf /"}', '{"success": false, "error": "blocked"}', 0, NULL, '2026-01-02T03:04:10');
