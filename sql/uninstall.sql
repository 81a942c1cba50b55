-- Removes TCL(), also when it is not registered; the library file stays where it is.
DROP FUNCTION IF EXISTS TCL;
