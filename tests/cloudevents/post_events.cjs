// Posts CloudEvents to a URL as the CloudEvents JavaScript SDK builds them, and reports each answer
// as one JSON line on standard output: {"status": N, "contentType": "...", "body": "..."}.
//
//   node post_events.cjs URL MODE < events.json
//
// events.json is an array of event attribute objects (id, source, type, subject, time, data, ...).
// MODE is "binary" or "structured" (one request per event, HTTP.binary / HTTP.structured) or
// "batch" (one request holding every event, each in the SDK's JSON event format). The service
// under test uses a throwaway certificate on loopback, so it is not verified. Exit status 0 when
// every request got an answer, 1 otherwise; judging the answers is left to the caller
// (tests/integration/test_cloudevents.py). The SDK comes from the asset packages (NODE_PATH).
'use strict';

const https = require('node:https');
const { CloudEvent, HTTP, CONSTANTS } = require('cloudevents');

function post(url, message) {
  return new Promise((resolve, reject) => {
    const body = Buffer.from(message.body);
    const request = https.request(url, {
      method: 'POST',
      headers: { ...message.headers, 'content-length': body.length },
      rejectUnauthorized: false,
    }, (response) => {
      const chunks = [];
      response.on('data', (chunk) => chunks.push(chunk));
      response.on('end', () => resolve({
        status: response.statusCode,
        contentType: response.headers['content-type'] || '',
        body: Buffer.concat(chunks).toString('utf8'),
      }));
    });
    request.on('error', reject);
    request.end(body);
  });
}

function readStdin() {
  return new Promise((resolve) => {
    const chunks = [];
    process.stdin.on('data', (chunk) => chunks.push(chunk));
    process.stdin.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
  });
}

async function main(url, mode) {
  const events = JSON.parse(await readStdin()).map((attributes) => new CloudEvent(attributes));
  let messages;
  if (mode === 'binary') {
    messages = events.map((event) => HTTP.binary(event));
  } else if (mode === 'structured') {
    messages = events.map((event) => HTTP.structured(event));
  } else if (mode === 'batch') {
    const message = {
      headers: { 'content-type': `${CONSTANTS.MIME_CE_BATCH}; charset=utf-8` },
      body: `[${events.map((event) => event.toString()).join(',')}]`,
    };
    // The SDK reads its own batch back, so the body is a batch as the SDK understands one.
    if (HTTP.toEvent(message).length !== events.length) throw new Error('the SDK does not read the batch back');
    messages = [message];
  } else {
    throw new Error(`unknown mode ${mode}`);
  }
  for (const message of messages) {
    process.stdout.write(`${JSON.stringify(await post(url, message))}\n`);
  }
}

main(process.argv[2], process.argv[3]).catch((err) => {
  process.stderr.write(`${err.stack || err}\n`);
  process.exit(1);
});
