-- Registers TCL(script, arg...) from tcl_udf.so in the server's plugin directory.
-- Run as an account that may write the mysql system database. On a replication primary whose
-- replicas lack the library, run it with SET sql_log_bin = 0 first.
CREATE FUNCTION IF NOT EXISTS TCL RETURNS STRING SONAME 'tcl_udf.so';
