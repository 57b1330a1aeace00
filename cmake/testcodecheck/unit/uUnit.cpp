// Returns the constant 1, with no input and no side effects.
int Unit() { return 1; }
