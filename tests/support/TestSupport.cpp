// Shared test fixtures live beside this file; this unit keeps the library
// non-empty while it has none.
