// A helper for the e2e tests of WebSocket client libraries, built on the server libraries that
// match them: `ws`, and `graphql-ws` for clients that offer its subprotocol. It keeps the helper
// contract (a port line with a token on standard output, the door's Origin, the token in the
// query) and listens on one loopback port for two kinds of connections: plain WebSockets, which
// the application relays, and WebSockets over TLS for console.vantel.test, which the page opens
// with the engine's own WebSocket as the control.
//
//   node helper.mjs --cert server.pem --key server.key [--origin https://console.vantel.test]
//
// Plain connections echo texts as texts and binary as binary; "close CODE REASON" closes with
// that code and reason, "drop" cuts the TCP connection without a close frame, "protocol" answers
// the subprotocol chosen. A connection offering "refuse-me" is refused (HTTP 403).

import { randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import net from 'node:net';

import { GraphQLInt, GraphQLObjectType, GraphQLSchema, GraphQLString } from 'graphql';
import { handleProtocols, GRAPHQL_TRANSPORT_WS_PROTOCOL } from 'graphql-ws';
import { useServer } from 'graphql-ws/use/ws';
import { WebSocketServer } from 'ws';

const options = { origin: 'https://console.vantel.test' };
for (let i = 2; i + 1 < process.argv.length; i += 2) options[process.argv[i].slice(2)] = process.argv[i + 1];

const token = randomBytes(18).toString('base64url');
const log = (line) => process.stderr.write(`node helper: ${line}\n`);

const schema = new GraphQLSchema({
  query: new GraphQLObjectType({
    name: 'Query',
    fields: { hello: { type: GraphQLString, resolve: () => 'world' } },
  }),
  subscription: new GraphQLObjectType({
    name: 'Subscription',
    fields: {
      count: {
        type: GraphQLInt,
        args: { to: { type: GraphQLInt } },
        subscribe: async function* (_, { to }) {
          for (let i = 1; i <= to; i++) yield { count: i };
        },
      },
    },
  }),
});

const graphql = new WebSocketServer({ noServer: true, handleProtocols });
useServer({ schema }, graphql);

const chosen = ['chat', 'superchat'];
const echo = new WebSocketServer({
  noServer: true,
  maxPayload: 64 * 1024 * 1024,
  handleProtocols: (offered) => [...offered].find((p) => chosen.includes(p)) ?? false,
});
echo.on('connection', (socket) => {
  socket.on('message', (data, isBinary) => {
    const text = isBinary ? null : data.toString('utf8');
    if (text !== null && text.startsWith('close ')) {
      const [, code, ...reason] = text.split(' ');
      socket.close(Number(code), reason.join(' '));
    } else if (text === 'drop') {
      socket.terminate();
    } else if (text === 'protocol') {
      socket.send(socket.protocol);
    } else {
      socket.send(data, { binary: isBinary });
    }
  });
});

function refuse(socket, status) {
  socket.end(`HTTP/1.1 ${status} Refused\r\nConnection: close\r\nContent-Length: 0\r\n\r\n`);
}

function upgrade(request, socket, head) {
  const query = new URL(request.url, 'http://helper').searchParams;
  const offered = (request.headers['sec-websocket-protocol'] ?? '').split(',').map((p) => p.trim());
  if (query.get('token') !== token || request.headers.origin !== options.origin) {
    log(`refused a connection from ${request.headers.origin}`);
    refuse(socket, 403);
  } else if (offered.includes('refuse-me')) {
    refuse(socket, 403);
  } else {
    const server = offered.includes(GRAPHQL_TRANSPORT_WS_PROTOCOL) ? graphql : echo;
    server.handleUpgrade(request, socket, head, (ws) => server.emit('connection', ws, request));
  }
}

const plain = http.createServer((request, response) => response.writeHead(404).end());
const secure = https.createServer({ cert: readFileSync(options.cert), key: readFileSync(options.key) }, (request, response) =>
  response.writeHead(404).end(),
);
plain.on('upgrade', upgrade);
secure.on('upgrade', upgrade);

// One port for both: a TLS record starts with 22 (handshake).
const listener = net.createServer((socket) => {
  socket.once('data', (first) => {
    socket.pause();
    socket.unshift(first);
    (first[0] === 22 ? secure : plain).emit('connection', socket);
    process.nextTick(() => socket.resume());
  });
});
listener.listen(0, '127.0.0.1', () => {
  log(`listening on 127.0.0.1:${listener.address().port}`);
  process.stdout.write(`#port=${listener.address().port}&token=${token}\n`);
});
process.on('SIGTERM', () => process.exit(0));
