// Reads one multipart/form-data body with busboy and prints its parts in order as JSON:
// node read-form.js <content type> <body file>
'use strict';
const fs = require('fs');
const busboy = require('busboy');

const [contentType, bodyFile] = process.argv.slice(2);
const parts = [];
const form = busboy({ headers: { 'content-type': contentType }, preservePath: true });
form.on('field', (name, value, info) => parts.push({ kind: 'field', name, value, mimeType: info.mimeType }));
form.on('file', (name, stream, info) => {
  const part = { kind: 'file', name, filename: info.filename, mimeType: info.mimeType, chunks: [] };
  parts.push(part);
  stream.on('data', (chunk) => part.chunks.push(chunk));
  stream.on('end', () => {
    part.hex = Buffer.concat(part.chunks).toString('hex');
    delete part.chunks;
  });
});
form.on('close', () => process.stdout.write(JSON.stringify(parts)));
form.on('error', (error) => {
  process.stderr.write(String(error));
  process.exit(1);
});
fs.createReadStream(bodyFile).pipe(form);
