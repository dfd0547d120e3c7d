#!/usr/bin/env node
// Validates glTF/GLB files (plain or gzip-compressed) with the Khronos validator, one process for
// all of them. Prints each error as "file: CODE message (pointer)" and a summary line; exits 1 when
// any file has an error or cannot be read, 2 without arguments. Warnings and hints do not fail.
'use strict';
const fs = require('fs');
const zlib = require('zlib');
const validator = require('gltf-validator');

async function validateFile(file) {
  let bytes = fs.readFileSync(file);
  if (bytes.length >= 2 && bytes[0] === 0x1f && bytes[1] === 0x8b) bytes = zlib.gunzipSync(bytes);
  const report = await validator.validateBytes(new Uint8Array(bytes), {
    uri: file,
    maxIssues: 0,
    // Our files never refer to other files; a reference would be a fault of its own.
    externalResourceFunction: (uri) => Promise.reject(new Error('external resource ' + uri)),
  });
  const errors = report.issues.messages.filter((m) => m.severity === 0);
  for (const m of errors) console.log(`${file}: ${m.code} ${m.message} (${m.pointer || '-'})`);
  return errors.length;
}

async function main() {
  const files = process.argv.slice(2);
  if (files.length === 0) {
    console.error('usage: validate.js FILE...');
    process.exit(2);
  }
  let failed = 0;
  for (const file of files) {
    try {
      if ((await validateFile(file)) > 0) ++failed;
    } catch (e) {
      console.log(`${file}: cannot validate: ${e.message || e}`);
      ++failed;
    }
  }
  console.log(`${files.length - failed} valid, ${failed} with errors`);
  process.exit(failed === 0 ? 0 : 1);
}

main();
