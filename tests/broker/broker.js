#!/usr/bin/env node
// A STOMP-over-WebSocket broker for trying the relay by hand and for its
// end-to-end tests.
//
//   node broker.js [--host 127.0.0.1] [--port N | N] [--heartbeat 10000,10000]
//
// Port 0 picks a free port. Lines on stdout, for a test to read:
//   listening <port>            once the server accepts connections
//   subscribed <destination>    for every subscription a client makes
// It exits on SIGTERM or SIGINT, and when its stdin is a pipe that closes, so a
// test that dies never leaves a broker behind.
'use strict';

const fs = require('fs');
const http = require('http');
const StompServer = require('stomp-broker-js');

const PATH = '/websocket/qlab/websocket';

function usage(message) {
    process.stderr.write(`broker.js: ${message}\n` +
        'usage: node broker.js [--host HOST] [--port N | N] [--heartbeat SEND,RECEIVE]\n');
    process.exit(2);
}

function parsePort(text) {
    if (!/^\d+$/.test(text) || Number(text) > 65535) usage(`bad port "${text}"`);
    return Number(text);
}

function parseHeartbeat(text) {
    const match = /^(\d+),(\d+)$/.exec(text || '');
    if (!match) usage(`bad heart-beat "${text}", expected two numbers like 10000,10000`);
    return [Number(match[1]), Number(match[2])];
}

function parseArguments(argv) {
    const options = { host: '127.0.0.1', port: 0, heartbeat: [10000, 10000] };
    for (let i = 0; i < argv.length; ++i) {
        const arg = argv[i];
        if (arg === '--host') options.host = argv[++i] || usage('--host needs a value');
        else if (arg === '--port') options.port = parsePort(argv[++i] || '');
        else if (arg === '--heartbeat') options.heartbeat = parseHeartbeat(argv[++i]);
        else if (/^\d+$/.test(arg)) options.port = parsePort(arg);
        else usage(`unknown argument "${arg}"`);
    }
    return options;
}

const options = parseArguments(process.argv.slice(2));

const server = http.createServer((request, response) => {
    response.writeHead(404);
    response.end();
});
const broker = new StompServer({ server, path: PATH, heartbeat: options.heartbeat });

broker.on('subscribe', (subscription) => console.log(`subscribed ${subscription.topic}`));
// A client that goes away abruptly is routine here (fault tests kill clients).
broker.on('error', (error) => process.stderr.write(`broker.js: ${error}\n`));

server.on('error', (error) => {
    process.stderr.write(`broker.js: ${error.message}\n`);
    process.exit(1);
});
server.listen(options.port, options.host, () => console.log(`listening ${server.address().port}`));

process.on('SIGTERM', () => process.exit(0));
process.on('SIGINT', () => process.exit(0));

// Only a pipe is watched: started in the background, stdin is /dev/null and
// would end at once; on a terminal, Ctrl-C ends the broker.
if (fs.fstatSync(0).isFIFO()) {
    process.stdin.on('end', () => process.exit(0));
    process.stdin.on('error', () => process.exit(0));
    process.stdin.resume();
}
