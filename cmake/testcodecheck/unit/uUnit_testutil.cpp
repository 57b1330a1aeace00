// Returns the constant 2, with no input and no side effects.
int UnitHelper() { return 2; }
