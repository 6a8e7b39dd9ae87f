/* Exports a single function that always returns the same constant. */
int vorlix_stub_marker(void) { return 42; }
