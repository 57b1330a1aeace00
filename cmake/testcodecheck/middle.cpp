// Returns the constant 4, with no input and no side effects.
int Middle() { return 4; }
