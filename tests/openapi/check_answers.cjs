// Checks answers of the service against its OpenAPI document with a JSON Schema 2020-12
// validator (ajv, from the asset packages; NODE_PATH points at their node_modules).
//
//   node check_answers.cjs OPENAPI.json < ANSWERS.jsonl
//
// Each input line is {"path": "/api/inventory/{iid}", "method": "get", "status": 200,
// "contentType": "application/json", "body": "..."}: the document's path template the request
// took, and what came back. A 405 for a method the path has no operation for is judged by the
// document's MethodNotAllowed response. The output is one JSON list of what failed, each naming the answer and
// why: an answer the document does not describe (path, method, status or media type), a body
// that is not JSON where JSON is described, or one its schema refuses. Exit status 0 when the
// document compiled and every line could be judged, 1 otherwise; the judging of the list is the
// caller's.
'use strict';

const fs = require('node:fs');
const Ajv2020 = require('ajv/dist/2020');
const addFormats = require('ajv-formats');

const DOCUMENT_ID = 'https://vmledger.invalid/openapi.json';

function pointer(...parts) {
  return '#/' + parts.map((p) => String(p).replace(/~/g, '~0').replace(/\//g, '~1')).join('/');
}

// The response object of `operation` for `status` and the pointer its schema lies at.
function responseOf(doc, operation, at, status) {
  const key = String(status);
  let response = operation.responses && operation.responses[key];
  let base = [...at, 'responses', key];
  if (response && response.$ref) {
    const name = response.$ref.replace('#/components/responses/', '');
    response = doc.components.responses[name];
    base = ['components', 'responses', name];
  }
  return response ? { response, base } : null;
}

function main(documentPath) {
  const doc = JSON.parse(fs.readFileSync(documentPath, 'utf8'));
  if (!/^3\.1\.\d+$/.test(doc.openapi)) throw new Error(`not an OpenAPI 3.1 document: ${doc.openapi}`);
  const ajv = new Ajv2020({ allErrors: true, strict: false });
  addFormats(ajv);
  ajv.addSchema({ ...doc, $id: DOCUMENT_ID });
  // Every schema the document names must compile, used or not.
  for (const name of Object.keys(doc.components.schemas)) ajv.getSchema(DOCUMENT_ID + pointer('components', 'schemas', name));

  const failures = [];
  const lines = fs.readFileSync(0, 'utf8').split('\n').filter((line) => line.trim() !== '');
  for (const line of lines) {
    const answer = JSON.parse(line);
    const what = `${answer.method.toUpperCase()} ${answer.path} ${answer.status}`;
    const operation = doc.paths[answer.path] && doc.paths[answer.path][answer.method];
    // A method the document lists no operation for on a path it has: the 405 it describes.
    const refused = !operation && doc.paths[answer.path] && answer.status === 405;
    if (!operation && !refused) {
      failures.push({ answer: what, why: 'no such operation in the document' });
      continue;
    }
    const found = refused
      ? { response: doc.components.responses.MethodNotAllowed, base: ['components', 'responses', 'MethodNotAllowed'] }
      : responseOf(doc, operation, ['paths', answer.path, answer.method], answer.status);
    if (!found) {
      failures.push({ answer: what, why: 'status not described' });
      continue;
    }
    const mediaType = (answer.contentType || '').split(';')[0].trim();
    const content = found.response.content || {};
    if (!(mediaType in content)) {
      failures.push({ answer: what, why: `media type ${mediaType} not described` });
      continue;
    }
    if (mediaType !== 'application/json') continue;
    let body;
    try {
      body = JSON.parse(answer.body);
    } catch (error) {
      failures.push({ answer: what, why: `not JSON: ${error.message}` });
      continue;
    }
    const validate = ajv.getSchema(DOCUMENT_ID + pointer(...found.base, 'content', mediaType, 'schema'));
    if (!validate(body)) failures.push({ answer: what, why: ajv.errorsText(validate.errors), body: answer.body });
  }
  process.stdout.write(JSON.stringify(failures) + '\n');
}

try {
  main(process.argv[2]);
} catch (error) {
  process.stderr.write(`${error.stack || error}\n`);
  process.exit(1);
}
