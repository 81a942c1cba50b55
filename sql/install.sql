-- Registers TCL(script, arg...) and TCL_LONG(script, arg...) from tcl_udf.so in the server's
-- plugin directory, on MariaDB and MySQL. A registration left over (one whose library was missing
-- when the server started, say) is dropped first, so that the server loads the library anew.
-- Run as an account that may write the mysql system database. On a replication primary whose
-- replicas lack the library, run it with SET sql_log_bin = 0 first.
DROP FUNCTION IF EXISTS TCL;
DROP FUNCTION IF EXISTS TCL_LONG;
CREATE FUNCTION TCL RETURNS STRING SONAME 'tcl_udf.so';
CREATE FUNCTION TCL_LONG RETURNS STRING SONAME 'tcl_udf.so';
