// Returns the constant 3, with no input and no side effects.
int UnitTest() { return 3; }
