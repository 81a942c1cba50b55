-- Removes TCL() and TCL_LONG(), also where they are not registered; the library files stay where
-- they are.
DROP FUNCTION IF EXISTS TCL;
DROP FUNCTION IF EXISTS TCL_LONG;
