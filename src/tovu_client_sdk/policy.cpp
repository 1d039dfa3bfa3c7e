// Filled in by its own unit's work.
