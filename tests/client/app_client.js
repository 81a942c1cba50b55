// What a Node application reads from TCL() through mysql2, on the throwaway server whose socket
// is in MYSQL_UNIX_PORT: bytes (a Buffer) as the server types the value, text after CONVERT,
// numbers after CAST. Run by ctest as tests/client/run.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const mysql = require('mysql2/promise');

const BINARY = 63;  // the character set number of binary strings
const NOT_NULL = 1; // the field flag

let connection;
test.before(async () => {
  connection = await mysql.createConnection({ socketPath: process.env.MYSQL_UNIX_PORT, user: 'root' });
});
test.after(() => connection.end());

async function one(sql, values) {
  const [rows, fields] = await connection.query({ sql, values, rowsAsArray: true });
  return { value: rows[0][0], field: fields[0] };
}

test('the value is bytes: a Buffer, from a binary NOT NULL column', async () => {
  const { value, field } = await one("SELECT TCL('string toupper [lindex $args 0]', ?)", ['é😀']);
  assert.ok(Buffer.isBuffer(value));
  assert.equal(value.toString('utf8'), 'É😀');
  assert.equal(field.characterSet, BINARY);
  assert.equal(field.columnLength, 255);
  assert.equal(field.flags & NOT_NULL, NOT_NULL);
});

test('a prepared statement gets the same Buffer', async () => {
  const [rows] = await connection.execute("SELECT TCL('join $args -', ?, ?) AS v", ['a', 7]);
  assert.deepEqual(rows[0].v, Buffer.from('a-7'));
});

test('CONVERT … USING utf8mb4 gives text, from a nullable column', async () => {
  const { value, field } = await one("SELECT CONVERT(TCL('string toupper [lindex $args 0]', ?) USING utf8mb4)", ['é😀']);
  assert.equal(value, 'É😀');
  assert.notEqual(field.characterSet, BINARY);
  assert.equal(field.flags & NOT_NULL, 0);
});

test('CAST … AS SIGNED gives a number that sorts as one', async () => {
  assert.equal((await one("SELECT CAST(TCL('expr {6*7}') AS SIGNED)")).value, 42);
  const [rows] = await connection.query(
    "SELECT TCL('lindex $args 0', n) AS v FROM (SELECT 2 AS n UNION ALL SELECT 10 UNION ALL SELECT 100) AS t " +
    "ORDER BY CAST(TCL('lindex $args 0', n) AS SIGNED)");
  assert.deepEqual(rows.map(r => r.v.toString()), ['2', '10', '100']);
});

test('the 255-byte cut inside a character: a strict decoder refuses it, a cut by characters decodes', async () => {
  const cut = (await one("SELECT TCL('string repeat é 200')")).value;
  assert.equal(cut.length, 255);
  assert.throws(() => new TextDecoder('utf-8', { fatal: true }).decode(cut), TypeError);
  const whole = (await one("SELECT TCL('string range [string repeat é 200] 0 126')")).value;
  assert.equal(new TextDecoder('utf-8', { fatal: true }).decode(whole), 'é'.repeat(127));
});

test("a Tcl error is the query's error 1105, with Tcl's trace", async () => {
  await assert.rejects(one("SELECT TCL('error {no such customer}')"),
                       e => e.errno === 1105 && /no such customer\n +while executing/.test(e.message));
});
