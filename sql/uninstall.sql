-- Removes TCL(); the library file stays where it is.
DROP FUNCTION IF EXISTS TCL;
