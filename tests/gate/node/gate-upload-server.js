// A stand-in gate on Node's own http server whose firmware-package upload is read by busboy (from
// the cloud tests' tools): node gate-upload-server.js <port> <output folder>
// It answers the session creation, reads the multipart upload, writes the file part to
// <output folder>/part.bin and prints what it saw as JSON after the second request.
'use strict';
const fs = require('fs');
const http = require('http');
const path = require('path');
const busboy = require('busboy');

const [port, outDir] = process.argv.slice(2);
const seen = { requests: [] };

function reply(response, body) {
  const data = Buffer.from(JSON.stringify(body));
  response.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': data.length });
  response.end(data);
}

function finish() {
  if (seen.requests.length === 2) {
    process.stdout.write(JSON.stringify(seen));
    server.close();
  }
}

const server = http.createServer((request, response) => {
  if (request.method === 'POST' && request.url === '/api/v1/sessions') {
    const chunks = [];
    request.on('data', (chunk) => chunks.push(chunk));
    request.on('end', () => {
      seen.requests.push({ url: request.url, body: JSON.parse(Buffer.concat(chunks).toString()) });
      reply(response, { id: 'node1', fwp_exists: false });
      finish();
    });
    return;
  }
  const parts = [];
  const written = [];
  const form = busboy({ headers: request.headers });
  form.on('field', (name, value) => parts.push({ kind: 'field', name, value }));
  form.on('file', (name, stream, info) => {
    const part = { kind: 'file', name, filename: info.filename, mimeType: info.mimeType, size: 0 };
    parts.push(part);
    const out = fs.createWriteStream(path.join(outDir, 'part.bin'));
    stream.on('data', (chunk) => { part.size += chunk.length; });
    written.push(new Promise((resolve) => out.on('finish', resolve)));
    stream.pipe(out);
  });
  form.on('close', () => {
    // The part is on disk before the client hears back.
    Promise.all(written).then(() => {
      seen.requests.push({ url: request.url, contentType: request.headers['content-type'], parts });
      reply(response, {});
      finish();
    });
  });
  form.on('error', (error) => {
    process.stderr.write(String(error));
    process.exit(1);
  });
  request.pipe(form);
});
server.listen(Number(port), '127.0.0.1', () => fs.writeFileSync(path.join(outDir, 'ready'), ''));
