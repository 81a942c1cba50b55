-- Registers TCL(script, arg...) and TCL_LONG(script, arg...) from tcl_udf_safe.so, the trusted
-- library, in the server's plugin directory, on MariaDB and MySQL: scripts run in Tcl safe
-- interpreters. Functions of those names registered already, of either library, are dropped
-- first, so that the server loads the library anew.
-- Run as an account that may write the mysql system database. On a replication primary whose
-- replicas lack the library, run it with SET sql_log_bin = 0 first. On Windows name tcl_udf_safe.dll.
DROP FUNCTION IF EXISTS TCL;
DROP FUNCTION IF EXISTS TCL_LONG;
CREATE FUNCTION TCL RETURNS STRING SONAME 'tcl_udf_safe.so';
CREATE FUNCTION TCL_LONG RETURNS STRING SONAME 'tcl_udf_safe.so';
