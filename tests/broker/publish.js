#!/usr/bin/env node
// Publishes triggers for a show over an ordinary STOMP connection of its own.
//
//   node publish.js --url ws://localhost:8080/websocket/qlab/websocket --show ID "GO 1" ["GO 2" ...]
//   printf 'GO 1\nGO 2\n' | node publish.js --url ... --show ID        (one trigger per line)
//   node publish.js --url ... --show ID --json < triggers.json          (a JSON array of strings)
//
// JSON is the way to send triggers that hold line ends. Each trigger is one SEND
// frame whose content-length is its UTF-8 byte count. The DISCONNECT asks for a
// receipt, and the broker answers it only after it has handed every earlier SEND
// to the subscribers, so a zero exit status means every trigger went out.
'use strict';

const WebSocket = require('ws');

function fail(message, status = 1) {
    process.stderr.write(`publish.js: ${message}\n`);
    process.exit(status);
}

function usage(message) {
    fail(`${message}\nusage: node publish.js --url URL --show ID [--json] [--timeout MS] [TRIGGER ...]`, 2);
}

function parseArguments(argv) {
    const options = { url: null, show: null, json: false, timeoutMs: 30000, bodies: [] };
    for (let i = 0; i < argv.length; ++i) {
        const arg = argv[i];
        const value = () => (i + 1 < argv.length ? argv[++i] : usage(`${arg} needs a value`));
        if (arg === '--url') options.url = value();
        else if (arg === '--show') options.show = value();
        else if (arg === '--json') options.json = true;
        else if (arg === '--timeout') options.timeoutMs = Number(value());
        else if (arg === '--') options.bodies.push(...argv.slice(i + 1)), (i = argv.length);
        else if (arg.startsWith('--')) usage(`unknown option "${arg}"`);
        else options.bodies.push(arg);
    }
    if (!options.url) usage('--url is required');
    if (options.show === null) usage('--show is required (it may be empty: --show "")');
    if (!(options.timeoutMs > 0)) usage('--timeout must be a positive number of milliseconds');
    return options;
}

function readStdin() {
    return new Promise((resolve, reject) => {
        const chunks = [];
        process.stdin.on('data', (chunk) => chunks.push(chunk));
        process.stdin.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
        process.stdin.on('error', reject);
    });
}

function bodiesFromInput(text, json) {
    if (json) {
        const bodies = JSON.parse(text);
        if (!Array.isArray(bodies) || !bodies.every((b) => typeof b === 'string'))
            throw new Error('the JSON input must be an array of strings');
        return bodies;
    }
    const lines = text.split('\n');
    if (lines[lines.length - 1] === '') lines.pop();  // the input's final line end
    return lines;
}

// stomp-broker-js cuts a body at its first NUL and splits the frame at every
// empty line, so such a body would reach the subscribers altered.
function checkBody(body, index) {
    if (body.includes('\0')) throw new Error(`trigger ${index + 1} holds a NUL, which the broker cuts off`);
    if (body.includes('\n\n')) throw new Error(`trigger ${index + 1} holds an empty line, which the broker mangles`);
}

// STOMP 1.2 header escaping, the same as the relay applies to its SUBSCRIBE, so
// the broker sees the same destination text from both.
function escapeHeader(value) {
    return value.replace(/\\/g, '\\\\').replace(/\r/g, '\\r').replace(/\n/g, '\\n').replace(/:/g, '\\c');
}

function frame(command, headers, body = '') {
    const lines = [command, ...Object.entries(headers).map(([name, value]) => `${name}:${value}`)];
    return `${lines.join('\n')}\n\n${body}\0`;
}

function parseReply(data) {
    const text = data.toString();
    const end = text.indexOf('\n\n');
    const lines = (end < 0 ? text : text.slice(0, end)).split('\n');
    const headers = {};
    for (const line of lines.slice(1)) {
        const colon = line.indexOf(':');
        if (colon > 0 && !(line.slice(0, colon) in headers)) headers[line.slice(0, colon)] = line.slice(colon + 1);
    }
    const body = end < 0 ? '' : text.slice(end + 2).replace(/\0[\s\S]*$/, '');
    return { command: lines[0].replace(/\r$/, ''), headers, body };
}

function publish({ url, show, timeoutMs }, bodies) {
    const destination = escapeHeader('/topic/qlab/' + show);
    const receipt = 'published';
    const socket = new WebSocket(url);
    const timer = setTimeout(() => fail(`no receipt from ${url} within ${timeoutMs} ms`), timeoutMs);
    let received = false;

    socket.on('error', (error) => fail(`${url}: ${error.message}`));
    socket.on('open', () => {
        socket.send(frame('CONNECT', { 'accept-version': '1.2', host: 'localhost', 'heart-beat': '0,0' }));
    });
    socket.on('message', (data) => {
        const reply = parseReply(data);
        if (reply.command === 'CONNECTED') {
            for (const body of bodies) {
                socket.send(frame('SEND', {
                    destination,
                    'content-type': 'text/plain',
                    'content-length': Buffer.byteLength(body, 'utf8'),
                }, body));
            }
            socket.send(frame('DISCONNECT', { receipt }));
        } else if (reply.command === 'RECEIPT' && reply.headers['receipt-id'] === receipt) {
            clearTimeout(timer);
            received = true;
            socket.close();
        } else if (reply.command === 'ERROR') {
            fail(`the broker answered ERROR: ${reply.headers.message || ''} ${reply.body}`.trim());
        }
    });
    socket.on('close', () => {
        if (received) process.exit(0);
        fail(`${url} closed the connection before the receipt`);
    });
}

async function main() {
    const options = parseArguments(process.argv.slice(2));
    const bodies = options.bodies.length > 0 ? options.bodies : bodiesFromInput(await readStdin(), options.json);
    bodies.forEach(checkBody);
    publish(options, bodies);
}

main().catch((error) => fail(error.message));
