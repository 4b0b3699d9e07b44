#!/usr/bin/env node
// Stands in for Qlab when trying the relay by hand: listens where Qlab would
// and prints every datagram it receives, one line each.
//
//   node qlab_standin.js
//
// Line ends inside a trigger are shown as \n (and \r as \r) so that one
// datagram stays one line; the length is the datagram's byte count.
'use strict';

const dgram = require('dgram');

const HOST = '127.0.0.1';
const PORT = 53535;

function visible(text) {
    return text.replace(/\\/g, '\\\\').replace(/\r/g, '\\r').replace(/\n/g, '\\n');
}

const socket = dgram.createSocket('udp4');
socket.on('error', (error) => {
    process.stderr.write(`qlab_standin.js: ${error.message}\n`);
    process.exit(1);
});
socket.on('message', (datagram) => {
    console.log(`${datagram.length} bytes: ${visible(datagram.toString('utf8'))}`);
});
socket.bind(PORT, HOST, () => console.log(`Qlab stand-in listening on ${HOST}:${PORT}`));

process.on('SIGTERM', () => process.exit(0));
process.on('SIGINT', () => process.exit(0));
